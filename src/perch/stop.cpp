#include "perch/stop.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/registry.h"
#include "sys/cmdline.h"
#include "sys/file_lock.h"
#include "sys/proc.h"

namespace vyk {
namespace {

// The poll options that take the next word as their value (unless given as "--name=value").
bool takes_value(std::string_view word) {
    return word == "--timeout" || word == "--session-id" || word == "--pulse-interval";
}

}  // namespace

bool argv_runs_poll_of(const std::vector<std::string>& argv, std::string_view id) {
    if (argv.size() < 3 || argv[1] != "poll") return false;
    bool only_positionals = false;
    for (size_t i = 2; i < argv.size(); ++i) {
        const std::string& w = argv[i];
        if (!only_positionals && w == "--") {
            only_positionals = true;
        } else if (!only_positionals && w.size() > 1 && w[0] == '-') {
            if (takes_value(w)) ++i;
        } else {
            return w == id;
        }
    }
    return false;
}

bool runs_poll_of(int64_t pid, std::string_view id) {
    const auto argv = read_cmdline(pid);
    return argv && argv_runs_poll_of(*argv, id);
}

std::optional<uint32_t> recorded_poll_pid(std::string_view id) {
    const auto pid = get_pid_from_info(perch_dir(id));
    if (!pid || !is_process_alive(*pid) || !runs_poll_of(*pid, id)) return std::nullopt;
    return pid;
}

bool end_recorded_poll(std::string_view id) {
    const auto pid = recorded_poll_pid(id);
    return pid && kill_pid(*pid);
}

StoppedPoll stop_recorded_poll(std::string_view id, std::optional<uint32_t> spared) {
    const auto pid = recorded_poll_pid(id);
    if (!pid || *pid == static_cast<uint32_t>(::getpid()) || pid == spared) return {};
    // Not signalled: gone meanwhile, or not ours to signal.
    if (!end_gently(*pid, kPollStopGrace)) return {*pid, is_process_alive(*pid)};
    // A SIGKILL takes effect once the process next runs: in uninterruptible sleep it lives on.
    return {*pid, !wait_process_gone(*pid, kPollKilledWait)};
}

bool stop_perch(const std::string& id) {
    const fs::path dir = perch_dir(id);
    const fs::path vykery = vykery_dir();
    std::error_code ec;
    const bool has_dir = fs::is_directory(dir, ec);
    if (!has_dir && !lookup_address(id, vykery)) return false;
    // Under a psyche's start lock, which a restart holds: it sees "ready" or its absence, never
    // the moment between, whichever command stops the psyche. The lock writes no file here: a
    // stop asked for goes on without it rather than leave the psyche running.
    std::optional<Result<FileLock>> start_lock;
    if (has_dir && id.ends_with("-psyche")) start_lock.emplace(FileLock::for_file(dir / "start", std::chrono::seconds(5)));
    if (has_dir) {
        clear_perch_markers(dir);
        (void)stop_recorded_poll(id);
    }
    (void)unregister(id, vykery);
    // Let go before the line: a reader that stops reading our output must not hold a restart off.
    start_lock.reset();
    std::printf("Stopped %s\n", id.c_str());
    return true;
}

}  // namespace vyk
