#include "live/start.h"

#include <charconv>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "live/psyche_status.h"
#include "messaging/handoff.h"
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
#include "sys/spawn.h"
#include "sys/text.h"
#include "sys/time.h"
#include "tracked/sessions_log.h"

namespace vyk {
namespace fs = std::filesystem;

std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id) {
    return vykery_dir() / (".psyche-wrapper-" + std::string(self_id) + ".pid");
}

bool argv_runs_psyche_wrapper_of(const std::vector<std::string>& argv, std::string_view self_id) {
    return argv.size() >= 3 && argv[1] == "_psyche-wrapper" && argv[2] == self_id;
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

std::optional<uint32_t> running_wrapper_pid(std::string_view self_id) {
    const auto recorded = read_wrapper_pid_file(self_id);
    if (!recorded || !is_process_alive(*recorded)) return std::nullopt;
    const uint32_t pid = *recorded;
    const auto argv = read_cmdline(pid);
    if (!argv || !argv_runs_psyche_wrapper_of(*argv, self_id)) return std::nullopt;
    return pid;
}

std::optional<uint32_t> find_wrapper_process(std::string_view self_id) {
    // Other homes may run a wrapper of the same id: ours holds our psyche's "wrapper.lock" open.
    const fs::path lock = perch_dir(std::string(self_id) + "-psyche") / "wrapper.lock";
    for (uint32_t pid : find_processes([&](const auto& argv) { return argv_runs_psyche_wrapper_of(argv, self_id); }))
        if (has_file_open(pid, lock)) return pid;
    return std::nullopt;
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

std::string psyche_session_name(std::string_view self_id, uint32_t generation, int64_t epoch) {
    return fmt::format("{}-psyche-{}-{}", self_id, generation, format_local(epoch, "%H-%M"));
}

void relocate_log_file(const fs::path& source, const fs::path& dest_dir, std::string_view file_name) {
    std::error_code ec;
    const auto size = fs::file_size(source, ec);
    if (ec || size == 0) return;
    fs::create_directories(dest_dir, ec);
    fs::copy_file(source, dest_dir / file_name, fs::copy_options::overwrite_existing, ec);
    if (ec) return;
    fs::resize_file(source, 0, ec);
}

void emit_boot_trigger_after_spawn(std::string_view self_id, std::string_view psyche_id) {
    constexpr int kReads = 8;
    constexpr auto kGap = std::chrono::milliseconds(250);
    const auto status = read_psyche_status(self_id);
    const uint32_t generation = status ? status->generation : 1;
    const std::string self(self_id);
    if (auto r = seal_and_rotate(self_id, generation); !r)
        std::fprintf(stderr, "WARNING: sessions log seal failed for %s gen %u: %s (continuing)\n", self.c_str(),
                     generation, r.error().text().c_str());
    for (int attempt = 1;; ++attempt) {
        // Only this generation's wrapper names the boot session: a state left by an earlier one
        // would give the new generation the old session's row.
        const auto state = read_wrapper_state(psyche_id);
        if (state && !state->session_uuid.empty() && state->gen == generation) {
            if (auto r = append_session_entry(self_id, state->session_uuid, "boot"); !r)
                std::fprintf(stderr, "WARNING: sessions log boot append failed for %s: %s (continuing)\n",
                             self.c_str(), r.error().text().c_str());
            return;
        }
        if (attempt == kReads) {
            std::fprintf(stderr,
                         "WARNING: wrapper-state.json missing or empty session_uuid for %s after %dms; skipping boot "
                         "row\n",
                         self.c_str(), 2000);
            return;
        }
        std::this_thread::sleep_for(kGap);
    }
}

namespace {

// The psyche's record as a start leaves it: state psyche, pid "BUSY" (online with no process of
// its own until the wrapper's first poll), the other fields of a readable record kept.
Status prepare_psyche_record(const std::string& psyche) {
    const fs::path file = info_file(psyche);
    const auto lock = FileLock::for_file(file);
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

}  // namespace

namespace {

// The start itself; the caller holds the psyche's start lock.
Result<StartOutcome> start_locked(const std::string& self, uint64_t period, const StartOptions& options) {
    const std::string psyche = self + "-psyche";
    const fs::path perch = perch_dir(psyche);
    std::error_code ec;
    if (const auto running = running_wrapper_pid(self)) return StartOutcome{psyche, *running, 0, true};
    if (options.require_ready && !fs::exists(ready_file(psyche), ec))
        return fail(fmt::format("{} is not ready (stopped)", psyche));

    const auto status = read_psyche_status(self);
    const uint32_t generation = status && status->generation < UINT32_MAX ? status->generation + 1 : status ? UINT32_MAX : 1;
    const int64_t now = now_epoch_secs();
    const std::string name = psyche_session_name(self, generation, now);
    write_psyche_status(self, PsycheStatus{generation, name, format_local_rfc3339(now)});

    if (auto st = prepare_psyche_record(psyche); !st)
        return fail(fmt::format("cannot write the perch record of {}: {}", psyche, st.error()));
    if (!options.require_ready)
        if (auto st = atomic_write_string(ready_file(psyche), ""); !st)
            return fail(fmt::format("cannot mark {} ready: {}", psyche, st.error()));
    fs::remove(wrapper_state_path(psyche), ec);
    relocate_log_file(perch / "wrapper.log", perch / "logs", fmt::format("wrapper-{}.log", now));
    if (options.bump) agent_ids::bump(self, *options.bump);
    // A dead wrapper's command line is gone: a restart reads the period here.
    if (auto st = atomic_write_string(wrapper_period_file(self), std::to_string(period)); !st)
        std::fprintf(stderr, "WARNING: wrapper.period of %s not written: %s\n", self.c_str(), st.error().c_str());

    const fs::path exe = options.exe.empty() ? current_exe() : options.exe;
    Result<uint32_t> spawned = fail(std::string("the running executable is unknown"));
    if (!exe.empty())
        spawned = spawn_detached_no_inherit(
            exe.string(), {"_psyche-wrapper", self, std::to_string(period), std::to_string(generation), name},
            wrapper_environment());
    if (!spawned) {
        fs::remove(ready_file(psyche), ec);
        return fail(fmt::format("cannot start the wrapper of {}: {}", self, spawned.error()));
    }
    const uint32_t pid = *spawned;
    if (auto st = atomic_write_string(psyche_wrapper_pid_file(self), std::to_string(pid)); !st)
        std::fprintf(stderr, "WARNING: wrapper pid file of %s not written: %s\n", self.c_str(), st.error().c_str());
    return StartOutcome{psyche, pid, generation, false};
}

}  // namespace

Result<StartOutcome> start_live_agent(std::string_view self_id, uint64_t period, BumpKind kind) {
    return start_live_agent(self_id, period, StartOptions{kind, false, {}});
}

Result<StartOutcome> start_live_agent(std::string_view self_id, uint64_t period, const StartOptions& options) {
    const std::string self(self_id);
    const std::string psyche = self + "-psyche";
    std::error_code ec;
    fs::create_directories(perch_dir(psyche), ec);
    Result<StartOutcome> out = fail(std::string());
    {
        // Two starts at once would each clear what the other's wrapper has published.
        const auto lock = FileLock::for_file(perch_dir(psyche) / "start");
        out = start_locked(self, period, options);
    }
    if (out && !out->already_running) emit_boot_trigger_after_spawn(self, psyche);
    return out;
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

}  // namespace

RestartResult restart_psyche_wrapper(std::string_view self_id, const fs::path& exe, std::chrono::milliseconds grace) {
    const std::string self(self_id);
    const std::string psyche = self + "-psyche";
    const fs::path perch = perch_dir(psyche);
    RestartResult r;
    Result<StartOutcome> cold = fail(std::string());
    {
        const auto lock = FileLock::for_file(perch / "start");
        if (auto pid = running_wrapper_pid(self); pid || (pid = find_wrapper_process(self))) {
            r.kind = RestartKind::running;
            r.pid = *pid;
            return r;
        }
        std::error_code ec;
        if (!fs::exists(ready_file(psyche), ec)) {
            r.kind = RestartKind::stopped;
            return r;
        }
        // The dead wrapper led its session; its inner poll and host runs are still in it.
        if (const auto dead = read_wrapper_pid_file(self)) {
            r.dead_pid = *dead;
            r.ended = end_session_of_dead_leader(*dead, grace);
        } else {
            (void)end_recorded_poll(psyche);
        }

        const auto status = read_psyche_status(self);
        const StateFileRead state = inspect_wrapper_state(wrapper_state_path(psyche));
        const uint64_t period = read_wrapper_period(self).value_or(DEFAULT_PULSE_PERIOD_SECS);
        if (status && state.kind == StateFileKind::valid && state.state->gen == status->generation &&
            psyche_transcript_exists(state.state->session_uuid)) {
            const auto spawned = spawn_detached_no_inherit(
                exe.string(),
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
        cold = start_locked(self, period, StartOptions{std::nullopt, true, exe});
    }
    if (!cold) {
        r.error = cold.error();
        return r;
    }
    emit_boot_trigger_after_spawn(self, psyche);
    r.kind = RestartKind::cold;
    r.pid = cold->wrapper_pid;
    r.gen = cold->generation;
    return r;
}

}  // namespace vyk
