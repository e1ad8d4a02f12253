#include "live/running_wrapper.h"

#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include "perch/paths.h"
#include "perch/stop.h"
#include "sys/cmdline.h"
#include "sys/fd.h"
#include "sys/file_lock.h"
#include "sys/proc.h"
#include "sys/text.h"

namespace vyk {
namespace fs = std::filesystem;

std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id) {
    return vykery_dir() / (".psyche-wrapper-" + std::string(self_id) + ".pid");
}

fs::path wrapper_lock_file(std::string_view self_id) {
    return perch_dir(std::string(self_id) + "-psyche") / "wrapper.lock";
}

bool argv_runs_psyche_wrapper_of(const std::vector<std::string>& argv, std::string_view self_id) {
    return argv.size() >= 3 && argv[1] == "_psyche-wrapper" && argv[2] == self_id;
}

bool runs_wrapper_of(int64_t pid, std::string_view self_id) {
    return process_runs(pid, [&](const auto& argv) { return argv_runs_psyche_wrapper_of(argv, self_id); });
}

bool has_our_wrapper_lock_open(uint32_t pid, std::string_view self_id) {
    return process_has_open(pid, wrapper_lock_file(self_id)) ||
           process_holds_removed(pid, perch_dir(std::string(self_id) + "-psyche"), "wrapper.lock");
}

std::optional<uint32_t> find_wrapper_process(std::string_view self_id) {
    const auto pids =
        find_processes([&](const std::vector<std::string>& argv) { return argv_runs_psyche_wrapper_of(argv, self_id); });
    // A wrapper of the same id under another home is not ours: ours has our lock file open.
    for (const uint32_t pid : pids)
        if (has_our_wrapper_lock_open(pid, self_id)) return pid;
    return std::nullopt;
}

std::optional<uint32_t> find_wrapper_holding_removed_lock(std::string_view self_id) {
    const auto pids =
        find_processes([&](const std::vector<std::string>& argv) { return argv_runs_psyche_wrapper_of(argv, self_id); });
    const fs::path dir = perch_dir(std::string(self_id) + "-psyche");
    for (const uint32_t pid : pids)
        if (process_holds_removed(pid, dir, "wrapper.lock")) return pid;
    return std::nullopt;
}

std::optional<uint32_t> read_wrapper_pid_file(std::string_view self_id) {
    const FileRead file = read_whole_file(psyche_wrapper_pid_file(self_id).c_str());
    if (file.error) return std::nullopt;
    const std::string text = trim_white_space(file.bytes);
    uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || pid == 0) return std::nullopt;
    return pid;
}

bool runs_our_wrapper_of(uint32_t pid, std::string_view self_id) {
    return runs_wrapper_of(pid, self_id) && has_our_wrapper_lock_open(pid, self_id);
}

std::optional<uint32_t> running_wrapper_pid(std::string_view self_id) {
    // A pid file may name another home's wrapper of the same id (copied, or left over): ours has
    // our lock file open, as the scan requires.
    if (const auto pid = read_wrapper_pid_file(self_id); pid && runs_our_wrapper_of(*pid, self_id)) return pid;
    // The pid file may be lost or stale while a wrapper runs: its process and its lock still show it.
    if (const auto pid = find_wrapper_process(self_id)) return pid;
    if (FileLock::held_elsewhere(wrapper_lock_file(self_id))) return 0u;
    return std::nullopt;
}

fs::path psyche_start_lock_file(std::string_view self_id) {
    return perch_dir(std::string(self_id) + "-psyche") / "start.lock";
}

bool psyche_start_lock_held(std::string_view self_id) { return FileLock::held_elsewhere(psyche_start_lock_file(self_id)); }

std::optional<uint32_t> wait_for_wrapper_end(std::string_view self_id, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto pid = running_wrapper_pid(self_id);
        if (!pid || std::chrono::steady_clock::now() >= deadline) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<uint32_t> settled_wrapper_pid(std::string_view self_id) {
    const auto pid = running_wrapper_pid(self_id);
    std::error_code ec;
    if (pid != 0u || !fs::exists(ready_file(std::string(self_id) + "-psyche"), ec)) return pid;
    return wait_for_wrapper_end(self_id, UNSEEN_WRAPPER_END_WAIT);
}

fs::path wrapper_period_file(std::string_view self_id) {
    return perch_dir(std::string(self_id) + "-psyche") / "wrapper.period";
}

std::optional<uint64_t> read_wrapper_period(std::string_view self_id) {
    const FileRead file = read_whole_file(wrapper_period_file(self_id).c_str());
    if (file.error) return std::nullopt;
    uint64_t period = 0;
    const auto [end, ec] = std::from_chars(file.bytes.data(), file.bytes.data() + file.bytes.size(), period);
    if (ec != std::errc() || end != file.bytes.data() + file.bytes.size() || period == 0) return std::nullopt;
    return period;
}

DeadWrapperLeftovers end_dead_wrapper_leftovers(std::string_view self_id, std::chrono::milliseconds grace) {
    DeadWrapperLeftovers out;
    // The dead wrapper led its session: its inner poll, its host runs and whatever tools those
    // started are still in it (only its direct children die with it).
    if (const auto dead = read_wrapper_pid_file(self_id)) {
        out.dead_pid = *dead;
        out.ended = end_session_of_dead_leader(*dead, grace);
    }
    // Without a pid file, or one naming a live stranger, the psyche perch's poll is all we can know of.
    (void)end_perch_poll(std::string(self_id) + "-psyche");
    return out;
}

}  // namespace vyk
