#include "live/psyche_control.h"

#include <charconv>
#include <functional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "live/running_wrapper.h"
#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/record.h"
#include "perch/stop.h"
#include "perch/wrapper_state.h"
#include "sys/atomic_file.h"
#include "sys/cmdline.h"
#include "sys/fd.h"
#include "sys/file_lock.h"
#include "sys/proc.h"

namespace vyk {
namespace fs = std::filesystem;

bool live_agent_known(std::string_view self_id) {
    const std::string self(self_id);
    // A perch of the id alone is no agent: a plain listener "bob" has no psyche to start or end.
    if (const auto info = read_info_file(info_file(self)); info && info->state == PerchState::Live) return true;
    if (const auto info = read_info_file(info_file(self + "-psyche")); info && info->state == PerchState::Psyche)
        return true;
    std::error_code ec;
    if (fs::exists(status_dir() / (self + ".json"), ec)) return true;
    // Its records torn, an agent whose wrapper runs is still one.
    return running_wrapper_pid(self).has_value();
}

PerchStop stop_live_agent(const std::string& self_id) {
    const PerchStop psyche = stop_perch(self_id + "-psyche");  // under the psyche's start lock
    const PerchStop self = stop_perch(self_id);
    if (psyche.found) {
        // A killed wrapper's host runs may have started tools that outlived it; a start would end
        // them, so a stop does too (a wrapper that runs ends its own work).
        // Ended without the lock too: the stop was asked for, and only a dead wrapper's are ended.
        const auto lock = FileLock::for_file(perch_dir(self_id + "-psyche") / "start", std::chrono::seconds(5));
        if (!running_wrapper_pid(self_id)) (void)end_dead_wrapper_leftovers(self_id, std::chrono::seconds(3));
    }
    return {.found = psyche.found || self.found, .poll_lives_on = psyche.poll_lives_on ? psyche.poll_lives_on : self.poll_lives_on};
}

namespace {

constexpr auto kRebootWait = std::chrono::seconds(10);

// Polls `done` every 50 ms until it holds or `timeout` passes; its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Whether the wrapper `wrapper` waits in its inner poll: the psyche perch's poll is alive and is
// that wrapper's child. Anywhere else (a host run, an orphan fire) a stop would only take
// effect once that work is done.
bool in_inner_poll(const std::string& psyche, uint32_t wrapper) {
    const auto poll = perch_poll_pid(psyche);
    if (!poll) return false;
    const FileRead stat = read_whole_file(("/proc/" + std::to_string(*poll) + "/stat").c_str(), {.follow_links = true});
    const auto parsed = stat.error ? std::nullopt : parse_proc_stat(stat.bytes);
    return parsed && parsed->parent_pid == wrapper;
}

std::string reboot_busy(const std::string& self_id, uint32_t pid) {
    return fmt::format("REBOOT_BUSY:{} (wrapper pid {} still running)", self_id, pid);
}

// The pulse period on the command line of the running wrapper `pid`, else nothing.
std::optional<uint64_t> wrapper_period(uint32_t pid) {
    const auto argv = read_cmdline(pid);
    if (!argv || argv->size() < 4) return std::nullopt;
    const std::string& word = (*argv)[3];
    uint64_t period = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), period);
    if (ec != std::errc() || end != word.data() + word.size() || period == 0) return std::nullopt;
    return period;
}

}  // namespace

Result<StartOutcome> reboot_live_agent(const std::string& self_id) {
    if (!live_agent_known(self_id)) return fail("NO_PERCH:" + self_id);
    const std::string psyche = self_id + "-psyche";
    std::optional<uint64_t> period;
    if (const auto pid = running_wrapper_pid(self_id)) {
        period = wrapper_period(*pid);
        // Stopped during a host run, the psyche would go down after it with nothing to restart it.
        if (!wait_until([&] { return !running_wrapper_pid(self_id) || in_inner_poll(psyche, *pid); }, kRebootWait))
            return fail(reboot_busy(self_id, *pid));
    }
    (void)stop_perch(psyche);
    if (const auto pid = wait_for_wrapper_end(self_id, WRAPPER_END_WAIT)) {
        // Its poll handed it a message just before the stop: with the marker back it goes on as if
        // never stopped.
        (void)atomic_write_string(ready_file(psyche), "");
        return fail(reboot_busy(self_id, *pid));
    }
    if (!period) period = read_wrapper_period(self_id);
    return start_live_agent(self_id, period.value_or(DEFAULT_PULSE_PERIOD_SECS), BumpKind::Revive);
}

Status clear_psyche_run_state(std::string_view self_id) {
    const std::string psyche = std::string(self_id) + "-psyche";
    if (running_wrapper_pid(self_id)) return fail(fmt::format("PSYCHE_RUNNING:{} (stop it first)", psyche));
    const fs::path perch = perch_dir(psyche);
    std::error_code ec;
    fs::remove(wrapper_state_path(psyche), ec);
    fs::remove(session_taken_path(psyche), ec);
    fs::remove(perch / ".more-done", ec);
    fs::remove(psyche_wrapper_pid_file(self_id), ec);
    clear_perch_markers(perch);
    return {};
}

}  // namespace vyk
