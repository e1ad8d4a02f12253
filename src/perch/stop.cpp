#include "perch/stop.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/registry.h"
#include "sys/file_lock.h"
#include "sys/proc.h"

namespace vyk {

bool end_perch_poll(std::string_view id) {
    bool signalled = false;
    for (const uint32_t pid : perch_polls(id)) signalled |= kill_pid(pid);
    return signalled;
}

StoppedPoll stop_poll(uint32_t pid) {
    // Not signalled: gone meanwhile, or not ours to signal.
    if (!end_gently(pid, kPollStopGrace)) return {pid, is_process_alive(pid)};
    // A SIGKILL takes effect once the process next runs: in uninterruptible sleep it lives on.
    return {pid, !wait_process_gone(pid, kPollKilledWait)};
}

std::vector<StoppedPoll> stop_perch_polls(std::string_view id, std::optional<uint32_t> spared) {
    std::vector<StoppedPoll> out;
    for (const uint32_t pid : perch_polls(id))
        if (pid != static_cast<uint32_t>(::getpid()) && pid != spared) out.push_back(stop_poll(pid));
    return out;
}

PerchStop stop_perch(const std::string& id) {
    const fs::path dir = perch_dir(id);
    const fs::path vykery = vykery_dir();
    std::error_code ec;
    const bool has_dir = fs::is_directory(dir, ec);
    if (!has_dir && !lookup_address(id, vykery)) return {};
    // Under a psyche's start lock, which a restart holds: it sees "ready" or its absence, never
    // the moment between, whichever command stops the psyche. The lock writes no file here: a
    // stop asked for goes on without it rather than leave the psyche running.
    std::optional<Result<FileLock>> start_lock;
    if (has_dir && id.ends_with("-psyche")) start_lock.emplace(FileLock::for_file(dir / "start", std::chrono::seconds(5)));
    PerchStop out{.found = true, .poll_lives_on = std::nullopt};
    if (has_dir) {
        clear_perch_markers(dir);
        for (const StoppedPoll& poll : stop_perch_polls(id))
            if (poll.lives_on && !out.poll_lives_on) out.poll_lives_on = poll.pid;
    }
    (void)unregister(id, vykery);
    // Let go before the line: a reader that stops reading our output must not hold a restart off.
    start_lock.reset();
    // Only the stop that was made: a poll that still runs is no stopped perch.
    if (out.poll_lives_on)
        std::fprintf(stderr, "stop: the poll of %s (pid %u) could not be ended\n", id.c_str(), *out.poll_lives_on);
    else
        std::printf("Stopped %s\n", id.c_str());
    return out;
}

}  // namespace vyk
