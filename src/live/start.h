#pragma once
// Starting a live agent: its psyche perch prepared, its psyche wrapper spawned detached and named
// in the pid file, and the boot row of the wrapper's first host session.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "perch/agent_ids.h"
#include "sys/result.h"

namespace vyk {

// The pulse period of a start without --period, in seconds.
inline constexpr uint64_t DEFAULT_PULSE_PERIOD_SECS = 1200;

// "<id>-psyche-<generation>-<HH>-<MM>", the hour and minute of `epoch` in local time.
std::string psyche_session_name(std::string_view self_id, uint32_t generation, int64_t epoch);

// Copies a non-empty `source` to `dest_dir`/`file_name` (directories created, a file there
// replaced), then empties `source`; a missing or empty source, or a failed copy, changes nothing.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view file_name);

// Whether the log at `path` can be appended to (created when missing): a start runs no process
// whose log could not be written, since nothing else would say why it ended. The error names the
// path and why ("not a regular file" for a FIFO, a directory, a link).
Status check_log_file(const std::filesystem::path& path);

// Seals Self's sessions log under `generation`; a failure prints one WARNING line on stderr.
void seal_sessions_for_generation(std::string_view self_id, uint32_t generation);

// How the wait for a started wrapper's first session ended.
enum class BootWait {
    taken,        // its session of the generation was taken by the host: the boot row is written
    pending,      // it runs, and its session is published but not yet taken
    unpublished,  // it runs, and has published no session of the generation (the WARNING said so)
    gone,         // it is no longer alive
};

// Reads the psyche's "wrapper-state.json" and its taken mark up to 8 times, 250 ms apart, for a
// session of `generation` that the host took, and appends its "boot" row (a failure prints one
// WARNING line). With `wrapper_pid`, a wrapper found dead ends the wait at once.
BootWait await_boot_row(std::string_view self_id, std::string_view psyche_id, uint32_t generation,
                        std::optional<uint32_t> wrapper_pid);

struct StartOutcome {
    std::string psyche_id;
    uint32_t wrapper_pid = 0;
    uint32_t generation = 0;       // of the new wrapper; 0 when one was already running
    bool already_running = false;  // nothing was changed
};

struct StartOptions {
    std::optional<BumpKind> bump;  // the agent-id list entry to bump; nothing leaves the list alone
    bool require_ready = false;    // the psyche's "ready" must exist already (a restart: a stop wins)
    std::filesystem::path exe;     // the wrapper's executable; empty: the running one
};

// Starts Self `self_id` (validated by the caller) with pulse period `period` (> 0). When its
// wrapper already runs, only bumps the agent-id list with `kind` (`options.bump`); one whose
// "ready" is gone was stopped and is ending (a host run or a back-off to finish): the start waits
// for its end (`WRAPPER_END_WAIT`, outside the start lock) and goes on, else fails ("the wrapper
// of S (pid N) was stopped and is still ending; …"), nothing changed; one seen only by its held
// lock while its "ready" stands is waited on (`settled_wrapper_pid`), and reported as running
// with its pid unknown if it does not end. Otherwise ends
// what a dead wrapper left (`end_dead_wrapper_leftovers`), advances the generation in the status
// record (one that cannot be read is set aside, and the generation follows the highest the
// sessions log's seals or the wrapper state show), makes the psyche perch ready (record kept, pid
// "BUSY"), removes the old state file and taken mark, moves a non-empty wrapper log to
// "logs/wrapper-<epoch>.log", bumps the agent-id list, seals the sessions log, spawns the wrapper
// detached, writes the pid file, waits (at most 5 s, under the start lock) for the wrapper to open
// its lock file, and waits for the boot row. Errors: the spawn failed, or the wrapper ended within
// the wait ("… see <wrapper.log>"); either way the status record comes back, "ready" and a pid
// file naming the dead wrapper go. Writes "wrapper.period" before the spawn.
Result<StartOutcome> start_live_agent(std::string_view self_id, uint64_t period, BumpKind kind);
Result<StartOutcome> start_live_agent(std::string_view self_id, uint64_t period, const StartOptions& options);

enum class RestartKind {
    running,    // a wrapper runs: nothing changed
    stopped,    // no "ready": a deliberate stop, nothing changed
    self_gone,  // a cold start was needed but Self is not alive: nothing changed
    busy,       // the start lock is held (a start or stop runs): nothing changed, look again later
    take_over,  // a wrapper goes on with the dead one's session and generation
    cold,       // a new generation was started
    failed,     // `error` says why
};
struct RestartResult {
    RestartKind kind = RestartKind::failed;
    uint32_t pid = 0;               // the running or new wrapper
    uint32_t gen = 0;               // of the new wrapper
    uint32_t dead_pid = 0;          // the pid file's dead wrapper, 0 when none was recorded
    std::vector<uint32_t> ended;    // its leftover processes, ended
    std::string error;
};
// Restarts the dead wrapper of `self_id` with `exe` (through `runnable_exe`), under the psyche's
// start lock, never without it: busy when the lock is not had within a moment; nothing when a
// wrapper runs (`settled_wrapper_pid`) or "ready" is gone; else the dead wrapper's leftovers (its
// session's processes, or the psyche perch's poll) are ended with `grace` between SIGTERM and
// SIGKILL, and the dead wrapper's session is taken over when its state file is valid, of the
// current generation and its transcript exists; otherwise a cold start without an agent-id bump,
// only while Self is alive.
RestartResult restart_psyche_wrapper(std::string_view self_id, const std::filesystem::path& exe,
                                     std::chrono::milliseconds grace = std::chrono::seconds(3));

}  // namespace vyk
