#include "hooks/doctor.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "live/boot_spine.h"
#include "live/psyche_status.h"
#include "live/running_wrapper.h"
#include "messaging/handoff.h"
#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/registry.h"
#include "sys/fatal.h"
#include "sys/fd.h"
#include "sys/json.h"
#include "sys/proc.h"
#include "sys/text.h"
#include "sys/time.h"
#include "tracked/doctor_status.h"
#include "tracked/git.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

bool is_dirty(const WorktreeState& s) { return s.kind == WorktreeState::Kind::Dirty; }

std::string state_text(const WorktreeState& s) {
    switch (s.kind) {
    case WorktreeState::Kind::Clean: return "clean";
    case WorktreeState::Kind::Dirty: return fmt::format("dirty ({} modified)", s.modified);
    case WorktreeState::Kind::LocalOnly: return fmt::format("{} local", s.commits);
    }
    return "clean";
}

std::string path_text(const fs::path& p) { return printable(p.native()); }

// The home with its vykery directory, made when missing: every other check lives there. A home
// that was open to other users is said to be closed now, or why it was not; a refused one, why,
// and what to do: the refusal's own line says it where it can (the chmod that closes a folder of
// the user's own, another home or user for one of another user's); the rest are told of another
// directory here.
DoctorCheck check_home() {
    try {
        const HomeLook look = look_at_home();
        if (look.refusal) {
            const std::string& entry = look.access.foreign_entry;
            if (!look.access.advice.empty()) return {"home", look.refusal->what(), DiagStatus::Fail};
            return {"home",
                    fmt::format("{} -- {}{}", look.refusal->what(),
                                entry.empty() ? "" : fmt::format("remove {} from it, or ", entry), kOwnHomeAdvice),
                    DiagStatus::Fail};
        }
        const std::string home = path_text(look.path);
        std::error_code ec;
        if (!fs::is_directory(look.path, ec)) return {"home", home + ": not a directory", DiagStatus::Fail};
        (void)vykery_dir();
        const HomeAccess& access = look.access;
        switch (access.kind) {
        case HomeAccess::Kind::private_to_user:
        case HomeAccess::Kind::refused: break;
        case HomeAccess::Kind::closed:
            return {"home",
                    fmt::format("{}: it was open to other users (mode {:04o}); closed to them now (mode 0700)", home,
                                access.mode),
                    DiagStatus::Pass};
        case HomeAccess::Kind::left_open:
            return {"home",
                    fmt::format("{}: open to other users (mode {:04o}) and not closed: {}", home, access.mode,
                                access.why),
                    DiagStatus::Warn};
        }
        return {"home", home, DiagStatus::Pass};
    } catch (const FatalStop& e) {
        return {"home", e.what(), DiagStatus::Fail};
    }
}

DoctorCheck check_plugin() {
    const DoctorCheck missing{"plugin", "not installed as a plugin", DiagStatus::Warn};
    fs::path manifest;
    if (!run_guarded([&] { manifest = claude_config_dir() / "plugins" / "installed_plugins.json"; })) return missing;
    const auto text = read_utf8_file(manifest, {.follow_links = true});  // the host's file
    if (!text) return missing;
    const auto j = parse_json_strict(*text);
    if (!j) return missing;
    const auto install = extract_install_path(*j);
    if (!install || install->empty()) return missing;
    const fs::path exe = fs::path(*install) / "vyk";
    std::error_code ec;
    if (!fs::is_regular_file(exe, ec) || ::access(exe.c_str(), X_OK) != 0) return missing;
    return {"plugin", *install, DiagStatus::Pass};
}

// The Self id of a companion perch id ending in `suffix`.
std::string self_of(const std::string& id, std::string_view suffix) {
    return id.ends_with(suffix) ? id.substr(0, id.size() - suffix.size()) : id;
}

// Each running Spine's watch, and each dead psyche that no Spine watches. Nothing here is fixed.
void check_supervisors(std::vector<DoctorCheck>& rows) {
    std::error_code ec;
    for (const KnownPerch& p : known_perches()) {
        if (p.info.state == PerchState::Spine && p.id.ends_with("-spine")) {
            const std::string self = self_of(p.id, "-spine");
            const auto spine = running_spine_pid(self);
            if (!spine) continue;  // a killed Spine shows in its perch row
            const RestartRecord record = peek_restart_record(self);  // a look: a malformed file stays
            const auto status = read_psyche_status(self);
            const uint32_t gen = status ? status->generation : 0;
            const auto touch = running_touch_pid(self);
            if (record.gave_up && record.gen == gen)
                rows.push_back({"spine:" + self,
                                fmt::format("gave up on {}-psyche in gen {}; `live start {}` starts it again", self, gen, self),
                                DiagStatus::Warn});
            else if (!touch)
                rows.push_back({"spine:" + self, "Touch not running (the Spine restarts it)", DiagStatus::Warn});
            else
                rows.push_back({"spine:" + self,
                                fmt::format("watching {}-psyche (spine pid {}, touch pid {}, {} restarts in gen {})", self,
                                            *spine, *touch, record.gen == gen ? count_recent(record.restarts, now_epoch_secs()) : 0,
                                            gen),
                                DiagStatus::Pass});
        } else if (p.info.state == PerchState::Psyche && p.id.ends_with("-psyche") && fs::exists(ready_file(p.id), ec)) {
            const std::string self = self_of(p.id, "-psyche");
            if (running_wrapper_pid(self) || find_wrapper_process(self) || running_spine_pid(self)) continue;
            rows.push_back({"psyche:" + p.id,
                            fmt::format("ready, but no wrapper runs and no Spine watches it (`live start {0}` or `live "
                                        "boot-spine {0}`)",
                                        self),
                            DiagStatus::Warn});
        }
    }
}

// Perches whose "ready" marker outlived their process: senders take them for listening.
void check_perches(bool fix, std::vector<DoctorCheck>& rows) {
    for (const KnownPerch& p : known_perches()) {
        const auto pid = p.info.pid.as_number();
        std::error_code ec;
        if (!pid || is_process_alive(*pid) || !fs::exists(ready_file(p.id), ec)) continue;
        const std::string found = fmt::format("ready, but its process {} is gone", *pid);
        const bool psyche = p.info.state == PerchState::Psyche;
        // A psyche's recorded process is one inner poll: between two of them its wrapper runs on.
        if (psyche && p.id.ends_with("-psyche") && running_wrapper_pid(self_of(p.id, "-psyche"))) continue;
        if (!fix && psyche) {
            // What --fix would do is nothing (below): say what the row means instead.
            const std::string self = self_of(p.id, "-psyche");
            rows.push_back({"perch:" + p.id,
                            fmt::format("{} -- a dead psyche: its Spine or `live start {}` restarts it, `live stop {}` "
                                        "stops it (--fix leaves it)",
                                        found, self, self),
                            DiagStatus::Warn});
            continue;
        }
        if (!fix) {
            rows.push_back({"perch:" + p.id, found + " (run --fix to soft-stop)", DiagStatus::Warn});
            continue;
        }
        // A dead psyche is left as it is: a soft stop would read as a deliberate stop, and no Spine
        // would restart it.
        if (psyche) {
            rows.push_back({"perch:" + p.id, found + " -- left alone: a dead psyche, not a stopped one", DiagStatus::Warn});
            continue;
        }
        clear_perch_markers(perch_dir(p.id));
        if (fs::exists(ready_file(p.id), ec)) rows.push_back({"perch:" + p.id, found + " -- soft stop failed", DiagStatus::Warn});
        else rows.push_back({"perch:" + p.id, found + " -- soft-stopped", DiagStatus::Pass});
    }
}

// Registry rows of processes that are gone: a sender would try their address first.
void check_registry(bool fix, std::vector<DoctorCheck>& rows) {
    const fs::path vykery = vykery_dir();
    const auto listed = list_registrations(vykery);
    if (!listed) {
        rows.push_back({"registry", "unreadable: " + listed.error(), DiagStatus::Warn});
        return;
    }
    for (const RegistryRow& r : *listed) {
        if (!r.pid || is_process_alive(*r.pid)) continue;
        const std::string found = fmt::format("{} recorded for process {}, which is gone", r.address, *r.pid);
        if (!fix) {
            rows.push_back({"registry:" + r.id, found + " (run --fix to delete)", DiagStatus::Warn});
            continue;
        }
        // Only while the row still names that process: a listener may have registered anew since.
        const auto gone = unregister_if_pid(r.id, *r.pid, vykery);
        if (gone) rows.push_back({"registry:" + r.id, found + " -- deleted", DiagStatus::Pass});
        else rows.push_back({"registry:" + r.id, found + " -- delete failed: " + gone.error(), DiagStatus::Warn});
    }
}

}  // namespace

std::string_view diag_status_text(DiagStatus s) {
    switch (s) {
    case DiagStatus::Pass: return "Pass";
    case DiagStatus::Warn: return "Warn";
    case DiagStatus::Fail: return "Fail";
    }
    return "Fail";
}

std::vector<DoctorCheck> check_tracked_layout(bool fix) {
    const TrackedStatus status = doctor_status();
    if (status.git_missing)
        return {{"tracked", "git missing -- tracked-dir not versioned (commune/signoff still functional)", DiagStatus::Fail}};
    if (!status.seed_initialized)
        return {{"tracked", "not yet initialized (will auto-init on first commune/signoff)", DiagStatus::Pass}};
    std::vector<DoctorCheck> rows;
    for (const WorktreeRow& r : status.rows) {
        if (r.scope == WorktreeScope::Bare) {
            rows.push_back({"tracked", "seed initialized at " + path_text(seed_path()), DiagStatus::Pass});
            continue;
        }
        const char* kind = r.scope == WorktreeScope::Agent ? "agent" : "project";
        rows.push_back({fmt::format("tracked:{}:{}", kind, r.name),
                        fmt::format("{} \u2192 {} \u2192 {}", r.name, r.branch, state_text(r.state)),
                        is_dirty(r.state) ? DiagStatus::Warn : DiagStatus::Pass});
    }
    for (const std::string& orphan : status.orphans)
        rows.push_back(
            {"tracked", fmt::format("orphan worktree at seed/worktrees/{} (run --fix to prune)", orphan), DiagStatus::Warn});
    if (fix && !status.orphans.empty()) {
        const auto pruned = run_git_with_timeout({"-C", git_path_arg(seed_path()), "worktree", "prune", "--expire=now"},
                                                 std::nullopt, GIT_QUERY_TIMEOUT);
        if (pruned) rows.push_back({"tracked", fmt::format("pruned {} orphan worktree(s)", status.orphans.size()), DiagStatus::Pass});
        else rows.push_back({"tracked", "prune failed: " + pruned.error().text(), DiagStatus::Warn});
    }
    return rows;
}

std::vector<DoctorCheck> run_doctor_checks(bool fix) {
    std::vector<DoctorCheck> rows;
    const auto home = check_home();
    rows.push_back(home);
    rows.push_back(check_plugin());
    if (home.status == DiagStatus::Fail) return rows;
    check_perches(fix, rows);
    check_registry(fix, rows);
    check_supervisors(rows);
    try {
        for (DoctorCheck& c : check_tracked_layout(fix)) rows.push_back(std::move(c));
    } catch (const FatalStop& e) {
        // The store's folder cannot be made or looked at (a link loop): the rows above still stand.
        rows.push_back({"tracked", e.what(), DiagStatus::Fail});
    }
    return rows;
}

}  // namespace vyk
