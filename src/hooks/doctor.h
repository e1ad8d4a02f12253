#pragma once
// The doctor's checks (`doctor [--fix]`): the home, the plugin install, stale perches and registry
// rows, and the tracked store, each reported as rows of name, detail and status. With `fix` the
// stale perches are soft-stopped, the stale registry rows deleted and orphan worktrees pruned.

#include <string>
#include <string_view>
#include <vector>

namespace vyk {

enum class DiagStatus { Pass, Warn, Fail };

// "Pass", "Warn", "Fail".
std::string_view diag_status_text(DiagStatus s);

struct DoctorCheck {
    std::string name;
    std::string detail;
    DiagStatus status = DiagStatus::Pass;
    bool operator==(const DoctorCheck&) const = default;
};

// The tracked store's rows: git missing, not yet initialized, or the seed, each worktree and
// each orphan (pruned once for all under `fix`). Runs git with 500 ms bounds; prints nothing.
std::vector<DoctorCheck> check_tracked_layout(bool fix);

// Every check in report order: "home", "plugin", "perch:<id>" rows, "registry:<id>" rows, the
// "spine:<S>" and "psyche:<id>" rows of the supervisors, then the tracked store's.
std::vector<DoctorCheck> run_doctor_checks(bool fix);

}  // namespace vyk
