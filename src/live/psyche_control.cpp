#include "live/psyche_control.h"

#include <charconv>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/stop.h"
#include "perch/wrapper_state.h"
#include "sys/cmdline.h"
#include "sys/file_lock.h"

namespace vyk {
namespace fs = std::filesystem;

bool stop_live_agent(const std::string& self_id) {
    bool psyche = false;
    {
        // A Spine's restart holds this lock: it sees "ready" or its absence, never the moment between.
        const auto lock = FileLock::for_file(perch_dir(self_id + "-psyche") / "start", std::chrono::seconds(5));
        psyche = stop_perch(self_id + "-psyche");
    }
    const bool self = stop_perch(self_id);
    return psyche || self;
}

std::optional<uint32_t> wait_for_wrapper_end(std::string_view self_id, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto pid = running_wrapper_pid(self_id);
        if (!pid || std::chrono::steady_clock::now() >= deadline) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

namespace {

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
    std::optional<uint64_t> period;
    if (const auto pid = running_wrapper_pid(self_id)) period = wrapper_period(*pid);
    if (!period) period = read_wrapper_period(self_id);
    (void)stop_perch(self_id + "-psyche");
    if (const auto pid = wait_for_wrapper_end(self_id, std::chrono::seconds(10)))
        return fail(fmt::format("REBOOT_BUSY:{} (wrapper pid {} still running)", self_id, *pid));
    return start_live_agent(self_id, period.value_or(DEFAULT_PULSE_PERIOD_SECS), BumpKind::Revive);
}

Status clear_psyche_run_state(std::string_view self_id) {
    const std::string psyche = std::string(self_id) + "-psyche";
    if (running_wrapper_pid(self_id)) return fail(fmt::format("PSYCHE_RUNNING:{} (stop it first)", psyche));
    const fs::path perch = perch_dir(psyche);
    std::error_code ec;
    fs::remove(wrapper_state_path(psyche), ec);
    fs::remove(perch / ".more-done", ec);
    fs::remove(psyche_wrapper_pid_file(self_id), ec);
    clear_perch_markers(perch);
    return {};
}

}  // namespace vyk
