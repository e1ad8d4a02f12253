#include "live/boot_spine.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "live/psyche_control.h"
#include "live/psyche_status.h"
#include "live/start.h"
#include "messaging/handoff.h"
#include "perch/id_validate.h"
#include "perch/paths.h"
#include "perch/record.h"
#include "sys/atomic_file.h"
#include "sys/cmdline.h"
#include "sys/dirs.h"
#include "sys/fd.h"
#include "sys/file_lock.h"
#include "sys/json.h"
#include "sys/proc.h"
#include "sys/spawn.h"
#include "sys/text.h"
#include "sys/time.h"

namespace vyk {
namespace fs = std::filesystem;

std::optional<std::string_view> extract_psyche_dead_id(std::string_view message) {
    const size_t at = message.find(PSYCHE_DEAD_MARKER);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = message.substr(at + PSYCHE_DEAD_MARKER.size());
    rest = rest.substr(0, rest.find_first_of("<\n"));
    const std::string id = trim_white_space(rest);
    if (id.empty()) return std::nullopt;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return std::nullopt;
    // An id of ASCII characters cannot begin inside the (possibly multi-byte) white space before it.
    return rest.substr(rest.find(id), id.size());
}

// ---- Ids and processes -----------------------------------------------------------------------

namespace {
constexpr std::string_view kSpineSuffix = "-spine";
constexpr std::string_view kTouchSuffix = "-touch";

bool argv_runs(const std::vector<std::string>& argv, std::string_view command, std::string_view self_id) {
    return argv.size() >= 4 && argv[1] == command && argv[2] == spine_id_of(self_id) &&
           argv[3] == touch_id_of(self_id);
}

// The record's numeric pid when that process is alive, its command line passes `runs` and it has
// this home's directory open, as every process of ours keeps it (`dir_anchor`): a record may name
// any process by now, another home's supervisor of the same Self among them.
template <class Runs>
std::optional<uint32_t> running_recorded(const std::string& perch_id, Runs runs) {
    const auto info = read_info_file(info_file(perch_id));
    if (!info) return std::nullopt;
    const auto pid = info->pid.as_number();
    if (!pid || !process_runs(*pid, runs) || !process_has_open(*pid, qel_home())) return std::nullopt;
    return pid;
}
}  // namespace

std::string spine_id_of(std::string_view self_id) { return std::string(self_id) + std::string(kSpineSuffix); }
std::string touch_id_of(std::string_view self_id) { return std::string(self_id) + std::string(kTouchSuffix); }

std::optional<std::string> supervisor_self_of(std::string_view spine, std::string_view touch) {
    if (!spine.ends_with(kSpineSuffix) || !touch.ends_with(kTouchSuffix)) return std::nullopt;
    const std::string_view self = spine.substr(0, spine.size() - kSpineSuffix.size());
    if (touch.substr(0, touch.size() - kTouchSuffix.size()) != self || !validate_self_id(self)) return std::nullopt;
    return std::string(self);
}

bool argv_runs_spine_of(const std::vector<std::string>& argv, std::string_view self_id) {
    return argv_runs(argv, "_spine-wrapper", self_id);
}
bool argv_runs_touch_of(const std::vector<std::string>& argv, std::string_view self_id) {
    return argv_runs(argv, "_touch-wrapper", self_id);
}

std::optional<uint32_t> running_spine_pid(std::string_view self_id) {
    return running_recorded(spine_id_of(self_id), [&](const auto& argv) { return argv_runs_spine_of(argv, self_id); });
}
std::optional<uint32_t> running_touch_pid(std::string_view self_id) {
    return running_recorded(touch_id_of(self_id), [&](const auto& argv) { return argv_runs_touch_of(argv, self_id); });
}

fs::path spine_log_path(std::string_view self_id) { return perch_dir(spine_id_of(self_id)) / "spine.log"; }

// ---- The restart record and budget -------------------------------------------------------------

fs::path restarts_file(std::string_view self_id) { return perch_dir(spine_id_of(self_id)) / "restarts.json"; }

namespace {
std::optional<RestartRecord> parse_restart_record(std::string_view text) {
    const auto j = parse_json_strict(text);
    if (!j || !j->is_object()) return std::nullopt;
    const auto gen = json_uint(*j, "gen");
    const auto restarts = j->find("restarts");
    const auto gave_up = j->find("gave_up");
    if (!gen || *gen > UINT32_MAX || restarts == j->end() || !restarts->is_array() || gave_up == j->end() ||
        !gave_up->is_boolean())
        return std::nullopt;
    const auto times = [](const Json& list, std::vector<int64_t>& out) {
        for (const auto& t : list) {
            if (!t.is_number_integer()) return false;
            out.push_back(t.get<int64_t>());
        }
        return true;
    };
    RestartRecord r{static_cast<uint32_t>(*gen), {}, gave_up->get<bool>(), {}};
    if (!times(*restarts, r.restarts)) return std::nullopt;
    // Written only when a restart failed; a record without it is one of an older Spine.
    if (const auto failed = j->find("failed"); failed != j->end())
        if (!failed->is_array() || !times(*failed, r.failed)) return std::nullopt;
    return r;
}

std::optional<RestartRecord> load_restart_record(const fs::path& file) {
    const FileRead read = read_whole_file(file.c_str());
    if (read.error) return RestartRecord{};
    return parse_restart_record(read.bytes);
}
}  // namespace

RestartRecord read_restart_record(std::string_view self_id) {
    const fs::path file = restarts_file(self_id);
    if (auto r = load_restart_record(file)) return *r;
    (void)set_aside_corrupt(file);
    return {};
}

RestartRecord peek_restart_record(std::string_view self_id) {
    return load_restart_record(restarts_file(self_id)).value_or(RestartRecord{});
}

Status write_restart_record(std::string_view self_id, const RestartRecord& record) {
    Json j = Json::object();
    j["gen"] = record.gen;
    j["restarts"] = record.restarts;
    j["gave_up"] = record.gave_up;
    if (!record.failed.empty()) j["failed"] = record.failed;
    (void)make_dirs(restarts_file(self_id).parent_path());  // a failure shows in the write
    return atomic_write_string(restarts_file(self_id), dump_compact(j));
}

namespace {
// The one rule for what counts, read or written: 0 <= now - t < 600. A time ahead of now is no
// restart that happened; kept, it would count as "now" (or later, as the clock reaches it).
bool in_restart_window(int64_t t, int64_t now) {
    return t <= now && t > now - RESTART_WINDOW_SECS;  // no overflow for any stored t
}
}  // namespace

RestartRecord prune_restart_record(RestartRecord record, int64_t now) {
    const auto prune = [now](std::vector<int64_t>& times) {
        std::erase_if(times, [now](int64_t t) { return !in_restart_window(t, now); });
    };
    prune(record.restarts);
    prune(record.failed);
    return record;
}

uint32_t count_recent(const std::vector<int64_t>& history, int64_t now) {
    return static_cast<uint32_t>(std::count_if(history.begin(), history.end(),
                                               [now](int64_t t) { return in_restart_window(t, now); }));
}

RestartPlan plan_restart(const std::vector<int64_t>& history, int64_t now, const RestartDelays& delays) {
    const uint32_t recent = count_recent(history, now);
    if (recent >= RESTART_BUDGET) return RestartPlan{true, 0, 0};
    return RestartPlan{false, delays[recent], recent + 1};
}

// ---- Status and start ------------------------------------------------------------------------

std::string_view spine_status_text(SpineStatus s) {
    switch (s) {
    case SpineStatus::none: return "none";
    case SpineStatus::stopped: return "stopped";
    case SpineStatus::watching: return "watching";
    case SpineStatus::no_touch: return "no-touch";
    case SpineStatus::gave_up: return "gave-up";
    }
    return "none";
}

SpineStatus spine_status(std::string_view self_id) {
    std::error_code ec;
    if (!fs::is_directory(perch_dir(spine_id_of(self_id)), ec)) return SpineStatus::none;
    if (!running_spine_pid(self_id)) return SpineStatus::stopped;
    const RestartRecord record = peek_restart_record(self_id);
    const auto status = read_psyche_status(self_id);
    if (record.gave_up && status && status->generation == record.gen) return SpineStatus::gave_up;
    return running_touch_pid(self_id) ? SpineStatus::watching : SpineStatus::no_touch;
}

namespace {

constexpr auto kBootWait = std::chrono::seconds(10);
constexpr auto kBootStep = std::chrono::milliseconds(50);

// The caller's environment less what would tie the Spine to the booting session or to a wrapper.
EnvList supervisor_environment() {
    EnvList env;
    for (auto& [name, value] : current_environment())
        if (name != "VYK_SESSION_ID" && name != WRAPPER_HANDOFF_ENV && name != UNDER_WRAPPER_ENV)
            env.emplace_back(name, value);
    // An empty list would inherit everything, the removed variables included; empty counts as unset.
    if (env.empty()) env.emplace_back(UNDER_WRAPPER_ENV, "");
    return env;
}

// A record of `id` that belongs to something other than a supervisor: its state text.
std::optional<std::string> foreign_state(const std::string& id) {
    const auto info = read_info_file(info_file(id));
    if (!info || info->state == PerchState::Spine || info->state == PerchState::Touch) return std::nullopt;
    return std::string(perch_state_text(info->state));
}

// A running Spine that is ending: its own "ready" is gone (`vyk stop S-spine`), or its Touch's
// (`vyk stop S-touch`: the Touch ends, then the Spine).
bool spine_is_ending(const std::string& self) {
    std::error_code ec;
    return !fs::exists(ready_file(spine_id_of(self)), ec) || !fs::exists(ready_file(touch_id_of(self)), ec);
}

// Waits up to `wait` for the process `pid` to stop being the Spine of `self` (its record turns
// "BUSY" before its last clean-up, so the process itself is waited for).
bool spine_ends(const std::string& self, uint32_t pid, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (!process_runs(pid, [&](const auto& argv) { return argv_runs_spine_of(argv, self); })) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kBootStep);
    }
}

}  // namespace

Result<BootSpineOutcome> boot_spine(std::string_view self_id) {
    const std::string self(self_id);
    if (!validate_self_id(self)) return fail(invalid_id_line(self));
    // The rule of every other live command: a plain perch of the id is no agent to supervise.
    if (!live_agent_known(self)) return fail("NO_PERCH:" + self);
    const std::string spine = spine_id_of(self);
    const std::string touch = touch_id_of(self);
    for (const std::string& id : {spine, touch})
        if (const auto state = foreign_state(id)) return fail(fmt::format("SPINE_ID_TAKEN:{} (a {} perch)", id, *state));

    (void)make_dirs(perch_dir(spine));  // a failure shows as a lock not had
    // Under the lock one boot at a time looks, moves the log and starts a pair; without it nothing
    // is started.
    const auto lock = FileLock::for_file(perch_dir(spine) / "boot", kBootWait);
    if (!lock) return fail(fmt::format("cannot start the Spine of {}: {}", self, lock.error()));
    if (const auto pid = running_spine_pid(self)) {
        // A stop of the Spine or of its Touch took a "ready" away: that Spine is ending, and
        // answering with its pid would leave none running a moment later. It is replaced once
        // it is gone; one still there after the wait is reported as it is.
        if (!spine_is_ending(self) || !spine_ends(self, *pid, kBootWait))
            return BootSpineOutcome{*pid, running_touch_pid(self), true};
    }

    // The Spine and its Touch say everything in their log: one that cannot be written is refused.
    if (auto st = check_log_file(spine_log_path(self)); !st)
        return fail(fmt::format("cannot start the Spine of {}: its log cannot be written: {}", self, st.error()));
    relocate_log_file(spine_log_path(self), perch_dir(spine) / "logs", fmt::format("spine-{}.log", now_epoch_secs()));
    const fs::path exe = runnable_exe(current_exe());
    if (exe.empty()) return fail(fmt::format("cannot start the Spine of {}: the running executable is unknown", self));
    const auto spawned = spawn_detached_no_inherit(exe.string(), {"_spine-wrapper", spine, touch}, supervisor_environment());
    if (!spawned) return fail(fmt::format("cannot start the Spine of {}: {}", self, spawned.error()));

    const auto deadline = std::chrono::steady_clock::now() + kBootWait;
    for (;;) {
        const auto running = running_spine_pid(self);
        const auto touch_pid = running_touch_pid(self);
        if (running && touch_pid) return BootSpineOutcome{*running, touch_pid, *running != *spawned};
        // Ours ended: another Spine may hold the lock (a race), else it failed at its start.
        if (!is_process_alive(*spawned)) {
            if (running) return BootSpineOutcome{*running, touch_pid, true};
            return fail(fmt::format("SPINE_NOT_STARTED:{} (see its spine.log)", spine));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (running) return BootSpineOutcome{*running, touch_pid, *running != *spawned};
            return fail(fmt::format("SPINE_NOT_STARTED:{} (see its spine.log)", spine));
        }
        std::this_thread::sleep_for(kBootStep);
    }
}

}  // namespace vyk
