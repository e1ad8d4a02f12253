#include "hooks/doctor.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "messaging/handoff.h"
#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/registry.h"
#include "sys/fatal.h"
#include "sys/fd.h"
#include "sys/json.h"
#include "sys/proc.h"
#include "sys/utf8.h"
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

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

// The home with its vykery directory, made when missing: every other check lives there.
DoctorCheck check_home() {
    try {
        const fs::path home = qel_home();
        std::error_code ec;
        if (!fs::is_directory(home, ec)) return {"home", path_text(home) + ": not a directory", DiagStatus::Fail};
        (void)vykery_dir();
        return {"home", path_text(home), DiagStatus::Pass};
    } catch (const FatalStop& e) {
        return {"home", e.what(), DiagStatus::Fail};
    }
}

DoctorCheck check_plugin() {
    const DoctorCheck missing{"plugin", "not installed as a plugin", DiagStatus::Warn};
    fs::path manifest;
    if (!run_guarded([&] { manifest = claude_config_dir() / "plugins" / "installed_plugins.json"; })) return missing;
    const auto text = read_utf8_file(manifest);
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

// Perches whose "ready" marker outlived their process: senders take them for listening.
void check_perches(bool fix, std::vector<DoctorCheck>& rows) {
    for (const KnownPerch& p : known_perches()) {
        const auto pid = p.info.pid.as_number();
        std::error_code ec;
        if (!pid || is_process_alive(*pid) || !fs::exists(ready_file(p.id), ec)) continue;
        const std::string found = fmt::format("ready, but its process {} is gone", *pid);
        if (!fix) {
            rows.push_back({"perch:" + p.id, found + " (run --fix to soft-stop)", DiagStatus::Warn});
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
    for (DoctorCheck& c : check_tracked_layout(fix)) rows.push_back(std::move(c));
    return rows;
}

}  // namespace vyk
