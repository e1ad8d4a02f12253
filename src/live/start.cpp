#include "live/start.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "live/psyche_status.h"
#include "live/running_wrapper.h"
#include "messaging/handoff.h"
#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/record.h"
#include "perch/wrapper_state.h"
#include "sys/atomic_file.h"
#include "sys/dirs.h"
#include "sys/fd.h"
#include "sys/file_lock.h"
#include "sys/output.h"
#include "sys/proc.h"
#include "sys/spawn.h"
#include "sys/text.h"
#include "sys/time.h"
#include "tracked/sessions_log.h"

namespace vyk {
namespace fs = std::filesystem;

namespace {

// How long a start, or the undoing of a failed one, waits for the psyche's start lock: longer than
// a start or a restart holds it on a slow machine (a slow git makes it seconds).
constexpr auto kStartLockWait = std::chrono::seconds(20);

}  // namespace

std::string psyche_session_name(std::string_view self_id, uint32_t generation, int64_t epoch) {
    return fmt::format("{}-psyche-{}-{}", self_id, generation, format_local(epoch, "%H-%M"));
}

void relocate_log_file(const fs::path& source, const fs::path& dest_dir, std::string_view file_name) {
    std::error_code ec;
    const auto size = fs::file_size(source, ec);
    if (ec || size == 0) return;
    (void)make_dirs(dest_dir);  // a failure shows in the copy
    fs::copy_file(source, dest_dir / file_name, fs::copy_options::overwrite_existing, ec);
    if (ec) return;
    fs::resize_file(source, 0, ec);
}

Status check_log_file(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (!ec && fs::exists(st) && !fs::is_regular_file(st)) return fail(printable(path.native()) + ": not a regular file");
    auto fd = open_fd(path, O_WRONLY | O_APPEND | O_CREAT);
    if (!fd) return fail(fd.error());
    return {};
}

void seal_sessions_for_generation(std::string_view self_id, uint32_t generation) {
    if (auto r = seal_and_rotate(self_id, generation); !r)
        write_stderr(fmt::format("WARNING: sessions log seal failed for {} gen {}: {} (continuing)\n", self_id, generation,
                                 r.error().text()));
}

BootWait await_boot_row(std::string_view self_id, std::string_view psyche_id, uint32_t generation,
                        std::optional<uint32_t> wrapper_pid) {
    constexpr int kReads = 8;
    constexpr auto kGap = std::chrono::milliseconds(250);
    const std::string self(self_id);
    bool published = false;
    for (int attempt = 1;; ++attempt) {
        // Only this generation's wrapper names the boot session (a state left by an earlier one
        // would give the new generation the old session's row), and only once the host took it:
        // a try that failed names a session that never began.
        const auto taken = read_session_taken(psyche_id);
        const auto state = read_wrapper_state(psyche_id);
        if (state && state->gen == generation) {
            published = true;
            if (taken && *taken == state->session_uuid) {
                if (auto r = append_session_entry(self_id, state->session_uuid, "boot"); !r)
                    write_stderr(fmt::format("WARNING: sessions log boot append failed for {}: {} (continuing)\n", self,
                                             r.error().text()));
                return BootWait::taken;
            }
        }
        if (wrapper_pid && !runs_wrapper_of(*wrapper_pid, self_id)) return BootWait::gone;
        if (attempt == kReads) break;
        std::this_thread::sleep_for(kGap);
    }
    // A session still starting gets its boot row from the wrapper once the host takes it.
    if (published) return BootWait::pending;
    write_stderr(fmt::format(
        "WARNING: wrapper-state.json missing or empty session_uuid for {} after {}ms; skipping boot row\n", self, 2000));
    return BootWait::unpublished;
}

namespace {

// The start goes on whatever became of the agent-id list (a hint for picking an agent); a list
// whose lock was not had is said and left as it was.
void bump_agent_ids(const std::string& self, BumpKind kind) {
    if (auto st = agent_ids::bump(self, kind); !st) write_stderr("WARNING: " + st.error() + "\n");
}

// The psyche's record as a start leaves it: state psyche, pid "BUSY" (online with no process of
// its own until the wrapper's first poll), the other fields of a readable record kept.
Status prepare_psyche_record(const std::string& psyche) {
    const fs::path file = info_file(psyche);
    const auto lock = FileLock::for_file(file);
    if (!lock) return fail(lock.error());
    std::error_code ec;
    InfoJson info;
    if (auto old = read_info_file(file)) {
        info = std::move(*old);
    } else {
        if (fs::exists(file, ec)) (void)set_aside_corrupt(file);
        info = InfoJson::make(psyche, "listen", 0, fallback_session_id(), PerchState::Psyche, std::nullopt,
                              std::nullopt);
    }
    info.state = PerchState::Psyche;
    info.pid = PidValue::text(std::string(kBusyPid));
    return write_info_file(file, info);
}

// The caller's environment without the variables that would make the wrapper a handoff successor
// or its polls defer to one.
EnvList wrapper_environment() {
    EnvList env;
    for (auto& [name, value] : current_environment())
        if (name != WRAPPER_HANDOFF_ENV && name != UNDER_WRAPPER_ENV) env.emplace_back(name, value);
    // An empty list would inherit everything, the removed variables included; empty counts as unset.
    if (env.empty()) env.emplace_back(UNDER_WRAPPER_ENV, "");
    return env;
}

// The status record a start advances. One that exists but cannot be read is set aside, and the
// numbering goes on after the highest generation the sessions log's seals or the wrapper state
// show (starting again at 1 would repeat a session name and a seal); it stands in for the record.
std::optional<PsycheStatus> status_before_start(const std::string& self) {
    if (auto status = read_psyche_status(self)) return status;
    const fs::path file = psyche_status_path(self);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
    const auto aside = set_aside_corrupt(file);
    uint32_t highest = highest_sealed_generation(self).value_or(0);
    if (const auto state = read_wrapper_state(self + "-psyche")) highest = std::max(highest, state->gen);
    const std::string line =
        fmt::format("WARNING: the status record of {} could not be read ({}); generations go on from {}\n", self,
                    aside ? "set aside as " + printable(aside->native()) : aside.error(), highest < UINT32_MAX ? highest + 1 : highest);
    write_stderr(line);
    if (highest == 0) return std::nullopt;
    const int64_t now = now_epoch_secs();
    return PsycheStatus{highest, psyche_session_name(self, highest, now), format_local_rfc3339(now)};
}

// Between 3 s of grace for the leftovers of a dead wrapper and SIGKILL.
constexpr auto kLeftoverGrace = std::chrono::seconds(3);
// At most this long a start waits for its wrapper to open its lock file.
constexpr auto kWrapperLockWait = std::chrono::seconds(5);

// Waits (bounded) until the spawned wrapper `pid` counts as running (`runs_our_wrapper_of`) or is
// gone: the start lock is let go only then, so a start or restart that waited for it never takes
// the moment between the spawn and the wrapper's first step for no wrapper at all.
void await_wrapper_lock(const std::string& self, uint32_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kWrapperLockWait;
    while (!runs_our_wrapper_of(pid, self) && is_process_alive(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// How a failed start is undone: whether the caller holds the start lock already, and whether the
// start made the ready marker (a restart found it: the psyche stays dead, not stopped).
struct Undo {
    bool locked = false;
    bool made_ready = true;
};

// Undoes what a start that failed did to the agent's files: its status record comes back, the
// ready marker it made and a pid file naming `pid` go. Nothing when a newer start has taken over.
void undo_failed_start(const std::string& self, const std::optional<PsycheStatus>& before, uint32_t generation,
                       uint32_t pid, Undo how) {
    const std::string psyche = self + "-psyche";
    std::optional<FileLock> lock;
    if (!how.locked) {
        // Without the lock another start or restart may own the psyche now: what it made stays.
        auto taken = FileLock::at(psyche_start_lock_file(self), kStartLockWait);
        if (!taken) return;
        lock.emplace(std::move(*taken));
    }
    const auto now = read_psyche_status(self);
    if (!now || now->generation != generation || running_wrapper_pid(self)) return;
    std::error_code ec;
    if (before) write_psyche_status(self, *before);
    else fs::remove(psyche_status_path(self), ec);
    if (how.made_ready) fs::remove(ready_file(psyche), ec);
    const FileRead named = read_whole_file(psyche_wrapper_pid_file(self).c_str());
    if (pid != 0 && !named.error && trim_white_space(named.bytes) == std::to_string(pid))
        fs::remove(psyche_wrapper_pid_file(self), ec);
}

// The start itself; the caller holds the psyche's start lock. `before` gets the status record the
// start replaced. With `ending`, a running wrapper whose "ready" is gone is named there and
// nothing is changed.
Result<StartOutcome> start_locked(const std::string& self, uint64_t period, const StartOptions& options,
                                  std::optional<PsycheStatus>& before, std::optional<uint32_t>* ending = nullptr) {
    const std::string psyche = self + "-psyche";
    const fs::path perch = perch_dir(psyche);
    std::error_code ec;
    // Waited on under the lock: a killed wrapper's last threads want no lock of ours.
    const auto running = settled_wrapper_pid(self);
    if (running) {
        // Stopped, it ends once its host run or back-off is over: no psyche to report as running.
        if (ending && !fs::exists(ready_file(psyche), ec)) {
            *ending = *running;
            return StartOutcome{psyche, *running, 0, true};
        }
        if (options.bump) bump_agent_ids(self, *options.bump);
        return StartOutcome{psyche, *running, 0, true};
    }
    // A restart: a stop that came first wins.
    if (options.require_ready && !fs::exists(ready_file(psyche), ec))
        return fail(fmt::format("{} is not ready (stopped)", psyche));
    // A wrapper that could not log would say nothing of why it ended; refused before anything changes.
    if (auto st = check_log_file(perch / "wrapper.log"); !st)
        return fail(fmt::format("cannot start the wrapper of {}: its log cannot be written: {}", self, st.error()));
    // A poll left by a wrapper that was killed would go on beside the new wrapper's, and
    // nothing could end it once the record names the new one; nor could anything end the tools
    // its host runs started once the pid file names the new wrapper.
    (void)end_dead_wrapper_leftovers(self, kLeftoverGrace);

    before = status_before_start(self);
    const uint32_t generation =
        before && before->generation < UINT32_MAX ? before->generation + 1 : before ? UINT32_MAX : 1;
    const int64_t now = now_epoch_secs();
    const std::string name = psyche_session_name(self, generation, now);
    write_psyche_status(self, PsycheStatus{generation, name, format_local_rfc3339(now)});

    if (auto st = prepare_psyche_record(psyche); !st) {
        undo_failed_start(self, before, generation, 0, {true, !options.require_ready});
        return fail(fmt::format("cannot write the perch record of {}: {}", psyche, st.error()));
    }
    if (!options.require_ready)
        if (auto st = atomic_write_string(ready_file(psyche), ""); !st) {
            undo_failed_start(self, before, generation, 0, {true, !options.require_ready});
            return fail(fmt::format("cannot mark {} ready: {}", psyche, st.error()));
        }
    fs::remove(wrapper_state_path(psyche), ec);
    fs::remove(session_taken_path(psyche), ec);
    relocate_log_file(perch / "wrapper.log", perch / "logs", fmt::format("wrapper-{}.log", now));
    if (options.bump) bump_agent_ids(self, *options.bump);
    // Sealed before the spawn: the new wrapper may write the generation's boot row itself.
    seal_sessions_for_generation(self, generation);
    // A dead wrapper's command line is gone: a restart or reboot reads the period here.
    if (auto st = atomic_write_string(wrapper_period_file(self), std::to_string(period)); !st)
        write_stderr(fmt::format("WARNING: wrapper.period of {} not written: {}\n", self, st.error()));

    const fs::path exe = runnable_exe(options.exe.empty() ? current_exe() : options.exe);
    Result<uint32_t> spawned = fail(std::string("the running executable is unknown"));
    if (!exe.empty())
        spawned = spawn_detached_no_inherit(
            exe.string(), {"_psyche-wrapper", self, std::to_string(period), std::to_string(generation), name},
            wrapper_environment());
    if (!spawned) {
        undo_failed_start(self, before, generation, 0, {true, !options.require_ready});
        return fail(fmt::format("cannot start the wrapper of {}: {}", self, spawned.error()));
    }
    const uint32_t pid = *spawned;
    if (auto st = atomic_write_string(psyche_wrapper_pid_file(self), std::to_string(pid)); !st)
        write_stderr(fmt::format("WARNING: wrapper pid file of {} not written: {}\n", self, st.error()));
    await_wrapper_lock(self, pid);
    return StartOutcome{psyche, pid, generation, false};
}

// After the lock: the boot wait of a started wrapper; one that ended at its start is a failure.
Result<StartOutcome> await_started(const std::string& self, const StartOutcome& out,
                                   const std::optional<PsycheStatus>& before, bool made_ready) {
    const fs::path perch = perch_dir(out.psyche_id);
    if (await_boot_row(self, out.psyche_id, out.generation, out.wrapper_pid) == BootWait::gone) {
        undo_failed_start(self, before, out.generation, out.wrapper_pid, {false, made_ready});
        return fail(fmt::format("the wrapper of {} (pid {}) ended at its start; see {}", self, out.wrapper_pid,
                                printable((perch / "wrapper.log").native())));
    }
    return out;
}

}  // namespace

Result<StartOutcome> start_live_agent(std::string_view self_id, uint64_t period, BumpKind kind) {
    return start_live_agent(self_id, period, StartOptions{kind, false, {}});
}

Result<StartOutcome> start_live_agent(std::string_view self_id, uint64_t period, const StartOptions& options) {
    const std::string self(self_id);
    const fs::path perch = perch_dir(self + "-psyche");
    (void)make_dirs(perch);  // a failure shows as a lock not had
    std::error_code ec;
    std::optional<PsycheStatus> before;
    std::optional<uint32_t> ending;
    const auto start_under_lock = [&]() -> Result<StartOutcome> {
        // Two starts at once would each clear what the other's wrapper has published: a start
        // that cannot have the lock changes nothing.
        const auto lock = FileLock::at(psyche_start_lock_file(self), kStartLockWait);
        if (!lock)
            return fail(fmt::format("the psyche of {} is being started, restarted or stopped by another process; "
                                    "nothing was changed, try again",
                                    self));
        ending.reset();
        return start_locked(self, period, options, before, &ending);
    };
    Result<StartOutcome> out = start_under_lock();
    // A wrapper that was stopped is ending, not running: "already running" would leave no psyche a
    // moment later. Its end is waited for without the lock, which its stop may want.
    if (ending && !wait_for_wrapper_end(self, WRAPPER_END_WAIT)) out = start_under_lock();
    if (ending)
        return fail(fmt::format("the wrapper of {} ({}) was stopped and is still ending; nothing was changed, try "
                                "again once it has ended",
                                self, *ending ? fmt::format("pid {}", *ending) : std::string("pid unknown")));
    if (!out || out->already_running) return out;
    return await_started(self, *out, before, !options.require_ready);
}

namespace {

// The host's transcript of a psyche session: psyche runs work in the tracked root.
bool psyche_transcript_exists(std::string_view session_uuid) {
    std::error_code ec;
    return fs::exists(claude_projects_root() / encode_project_path(tracked_root()) / (std::string(session_uuid) + ".jsonl"),
                      ec);
}

// The Spine's environment for a take-over successor: no session of Self's, the handoff mark once.
EnvList takeover_environment() {
    EnvList env;
    for (auto& [name, value] : current_environment())
        if (name != "VYK_SESSION_ID" && name != UNDER_WRAPPER_ENV) env.emplace_back(name, value);
    return with_env(std::move(env), WRAPPER_HANDOFF_ENV, "1");
}

// How long a restart waits for the start lock before it answers busy: the Spine asks again at
// its next pass, so a long start holds it up for no longer than that start.
constexpr auto kRestartLockWait = std::chrono::milliseconds(500);

}  // namespace

RestartResult restart_psyche_wrapper(std::string_view self_id, const fs::path& exe, std::chrono::milliseconds grace) {
    const std::string self(self_id);
    const std::string psyche = self + "-psyche";
    const fs::path perch = perch_dir(psyche);
    RestartResult r;
    std::optional<PsycheStatus> before;
    Result<StartOutcome> cold = fail(std::string());
    {
        // A holder is a start, a stop or another restart at work: what it leaves is judged once it
        // is done, never beside it (a start's gap between "ready" and its pid file is no death).
        const auto lock = FileLock::at(psyche_start_lock_file(self), kRestartLockWait);
        if (!lock) {
            r.kind = RestartKind::busy;
            return r;
        }
        if (const auto pid = settled_wrapper_pid(self)) {
            r.kind = RestartKind::running;
            r.pid = *pid;
            return r;
        }
        std::error_code ec;
        if (!fs::exists(ready_file(psyche), ec)) {
            r.kind = RestartKind::stopped;
            return r;
        }
        auto left = end_dead_wrapper_leftovers(self, grace);
        r.dead_pid = left.dead_pid;
        r.ended = std::move(left.ended);

        const auto status = read_psyche_status(self);
        const StateFileRead state = inspect_wrapper_state(wrapper_state_path(psyche));
        const uint64_t period = read_wrapper_period(self).value_or(DEFAULT_PULSE_PERIOD_SECS);
        if (status && state.kind == StateFileKind::valid && state.state->gen == status->generation &&
            psyche_transcript_exists(state.state->session_uuid)) {
            const auto spawned = spawn_detached_no_inherit(
                runnable_exe(exe).string(),
                {"_psyche-wrapper", self, std::to_string(period), std::to_string(status->generation), status->session_name},
                takeover_environment());
            if (!spawned) {
                r.error = spawned.error();
                return r;
            }
            if (auto st = atomic_write_string(psyche_wrapper_pid_file(self), std::to_string(*spawned)); !st)
                r.error = "pid file not written: " + st.error();
            r.kind = RestartKind::take_over;
            r.pid = *spawned;
            r.gen = status->generation;
            return r;
        }
        // A new session without Self would only wait for it and end.
        if (!self_is_alive(self)) {
            r.kind = RestartKind::self_gone;
            return r;
        }
        cold = start_locked(self, period, StartOptions{std::nullopt, true, exe}, before);
    }
    if (cold && !cold->already_running) cold = await_started(self, *cold, before, false);
    if (!cold) {
        r.error = cold.error();
        return r;
    }
    // A start that came in while the leftovers were ending won: this restart started nothing.
    r.kind = cold->already_running ? RestartKind::running : RestartKind::cold;
    r.pid = cold->wrapper_pid;
    r.gen = cold->generation;
    return r;
}

}  // namespace vyk
