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

// The wrapper pid file of Self `self_id`: ".psyche-wrapper-<id>.pid" in the vykery directory,
// holding the decimal pid of the process that runs the wrapper, without a newline.
std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id);

// The pid the pid file names (decimal digits, blanks around them allowed, not 0), else nothing.
std::optional<uint32_t> read_wrapper_pid_file(std::string_view self_id);
// True when `argv` runs `_psyche-wrapper` (its second word) for Self `self_id`.
bool argv_runs_psyche_wrapper_of(const std::vector<std::string>& argv, std::string_view self_id);
// The pid in the pid file when it names a live process running the wrapper of `self_id`; a stale
// pid, even one reused by another program, counts as no wrapper.
std::optional<uint32_t> running_wrapper_pid(std::string_view self_id);
// A live process running the wrapper of `self_id` with our psyche's "wrapper.lock" open, found by
// scanning /proc (the pid file may be stale: a handoff successor whose pid-file write failed).
std::optional<uint32_t> find_wrapper_process(std::string_view self_id);

// "wrapper.period" in the psyche perch: the pulse period the last start gave its wrapper, in
// decimal seconds, so a restart or reboot without a running wrapper keeps the user's `--period`.
std::filesystem::path wrapper_period_file(std::string_view self_id);
// Its value when it is a whole number above 0.
std::optional<uint64_t> read_wrapper_period(std::string_view self_id);

// "<id>-psyche-<generation>-<HH>-<MM>", the hour and minute of `epoch` in local time.
std::string psyche_session_name(std::string_view self_id, uint32_t generation, int64_t epoch);

// Copies a non-empty `source` to `dest_dir`/`file_name` (directories created, a file there
// replaced), then empties `source`; a missing or empty source, or a failed copy, changes nothing.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view file_name);

// Seals Self's sessions log under the status record's generation (1 without one), then reads the
// psyche's "wrapper-state.json" up to 8 times, 250 ms apart, for a session of that generation and
// appends its "boot" row. Each soft failure prints one WARNING line on stderr.
void emit_boot_trigger_after_spawn(std::string_view self_id, std::string_view psyche_id);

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

// Starts Self `self_id` (validated by the caller) with pulse period `period` (> 0): unless its
// wrapper already runs, advances the generation in the status record, makes the psyche perch
// ready (record kept, pid "BUSY"), removes the old state file, moves a non-empty wrapper log to
// "logs/wrapper-<epoch>.log", bumps the agent-id list with `kind`, spawns the wrapper detached,
// writes the pid file and waits for the boot row. Errors: the spawn failed ("ready" removed).
Result<StartOutcome> start_live_agent(std::string_view self_id, uint64_t period, BumpKind kind);
Result<StartOutcome> start_live_agent(std::string_view self_id, uint64_t period, const StartOptions& options);

enum class RestartKind {
    running,    // a wrapper runs: nothing changed
    stopped,    // no "ready": a deliberate stop, nothing changed
    self_gone,  // a cold start was needed but Self is not alive: nothing changed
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
// Restarts the dead wrapper of `self_id` with `exe`, under the psyche's start lock: nothing when a
// wrapper runs or "ready" is gone; else the dead wrapper's leftovers (its session's processes, or
// the recorded poll) are ended with `grace` between SIGTERM and SIGKILL, and the dead wrapper's
// session is taken over when its state file is valid, of the current generation and its
// transcript exists; otherwise a cold start without an agent-id bump, only while Self is alive.
RestartResult restart_psyche_wrapper(std::string_view self_id, const std::filesystem::path& exe,
                                     std::chrono::milliseconds grace = std::chrono::seconds(3));

}  // namespace vyk
