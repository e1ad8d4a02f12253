// The doctor's tracked-store rows with real git, and its report rows and fixes.
#include "hooks/doctor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "live/boot_spine.h"
#include "live/psyche_status.h"
#include "perch/paths.h"
#include "support/case_name.h"
#include "support/fake_supervisor.h"
#include "support/git_helpers.h"
#include "support/perch_helpers.h"
#include "support/support.h"
#include "sys/spawn.h"
#include "sys/text.h"
#include "sys/time.h"
#include "tracked/tracked.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// Returns a pointer into rows for the first row with that name, or nullptr. The pointer is only
// valid while rows lives.
const DoctorCheck* named(const std::vector<DoctorCheck>& rows, const std::string& name) {
    for (const auto& r : rows)
        if (r.name == name) return &r;
    return nullptr;
}
// True when some row has the given status and its detail contains part as a substring.
bool any_detail(const std::vector<DoctorCheck>& rows, const std::string& part, DiagStatus status) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const DoctorCheck& r) { return r.status == status && r.detail.find(part) != std::string::npos; });
}

class TrackedLayout : public test::HomeTest {};

// With no agent worktree ever made there is exactly one Pass row, even when the fix is asked for.
TEST_F(TrackedLayout, NeverCreatedStoreIsOnePassRow) {
    const auto rows = check_tracked_layout(true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (DoctorCheck{"tracked", "not yet initialized (will auto-init on first commune/signoff)",
                                    DiagStatus::Pass}));
}

// A worktree exists, but git cannot be run from the FakeBin path. The whole result is then the
// single Fail row: no per-agent rows follow it.
TEST_F(TrackedLayout, WithoutGitTheOnlyRowFails) {
    ASSERT_TRUE(ensure_agent_worktree("quarn"));
    test::FakeBin bin(tmp() / "no-git", /*only=*/true);
    EXPECT_EQ(check_tracked_layout(true),
              (std::vector<DoctorCheck>{{"tracked",
                                         "git missing -- tracked-dir not versioned (commune/signoff still functional)",
                                         DiagStatus::Fail}}));
}

// quarn stays untouched, so it is clean. dirty gets two uncommitted files, so it reads "2
// modified" and Warns. local has one committed payload, so it shows "1 local" and still Passes.
// gone is kept for the orphan case below.
TEST_F(TrackedLayout, SeedWorktreesStatesAndTheOrphanPrunedOnce) {
    for (const char* id : {"quarn", "dirty", "local", "gone"}) ASSERT_TRUE(ensure_agent_worktree(id));
    test::write_file(agent_worktree_path("dirty") / "uncommitted.md", "x\n");
    test::write_file(agent_worktree_path("dirty") / "second.md", "x\n");
    test::write_file(agent_worktree_path("local") / "payload.md", "hello\n");
    ASSERT_TRUE(commit_agent_payload("local", {"payload.md"}, "commune: local"));

    auto rows = check_tracked_layout(false);
    // rows[0] is always the seed row; the agent rows are looked up by name because their order is
    // not pinned here.
    EXPECT_EQ(rows[0], (DoctorCheck{"tracked", "seed initialized at " + test::as_text(seed_path()).string(), DiagStatus::Pass}));
    ASSERT_NE(named(rows, "tracked:agent:quarn"), nullptr);
    EXPECT_EQ(*named(rows, "tracked:agent:quarn"),
              (DoctorCheck{"tracked:agent:quarn", "quarn \u2192 a-quarn \u2192 clean", DiagStatus::Pass}));
    EXPECT_EQ(*named(rows, "tracked:agent:dirty"),
              (DoctorCheck{"tracked:agent:dirty", "dirty \u2192 a-dirty \u2192 dirty (2 modified)", DiagStatus::Warn}));
    EXPECT_EQ(*named(rows, "tracked:agent:local"),
              (DoctorCheck{"tracked:agent:local", "local \u2192 a-local \u2192 1 local", DiagStatus::Pass}));
    // No orphan yet, so nothing to prune even with the fix.
    EXPECT_FALSE(any_detail(check_tracked_layout(true), "prune", DiagStatus::Pass));

    // Deleting the worktree directory leaves git's own record of it under seed/worktrees/gone,
    // which is what makes it an orphan.
    fs::remove_all(agent_worktree_path("gone"));
    rows = check_tracked_layout(false);
    // Without the fix, the orphan is reported as the last row, a Warn that points to --fix, and no
    // "pruned" row appears.
    EXPECT_EQ(rows.back(), (DoctorCheck{"tracked", "orphan worktree at seed/worktrees/gone (run --fix to prune)",
                                        DiagStatus::Warn}));
    EXPECT_FALSE(any_detail(rows, "pruned", DiagStatus::Pass));

    // A prune that fails is reported with git's error, the orphan row kept.
    {
        // The real git is resolved through the shell before the FakeBin shadows it, so the fake
        // can hand every other call on to it.
        const auto real_git = run_process({"/bin/sh", "-c", "command -v git"});
        ASSERT_TRUE(real_git && real_git->exit_code == 0);
        test::FakeBin bin(tmp() / "bad-git");
        // The fake git fails only on `worktree prune --expire=now`, with exit 128 and that stderr;
        // every other call execs the real git. trim_white_space drops the line feed from command
        // -v.
        bin.script("git", "case \"$*\" in *'worktree prune --expire=now'*) echo 'fatal: no prune' >&2; exit 128;; esac\n"
                          "exec '" + trim_white_space(real_git->std_out) + "' \"$@\"\n");
        // The failing prune keeps the orphan Warn row, and the last row carries git's stderr after
        // "git: nonzero exit: ".
        rows = check_tracked_layout(true);
        EXPECT_TRUE(any_detail(rows, "orphan worktree at seed/worktrees/gone", DiagStatus::Warn));
        EXPECT_EQ(rows.back(), (DoctorCheck{"tracked", "prune failed: git: nonzero exit: fatal: no prune", DiagStatus::Warn}));
    }
    // Once the block's FakeBin is gone, the real git is found again. The fix run still lists the
    // orphan it found, then reports the prune, and a later plain run sees no orphan.
    rows = check_tracked_layout(true);
    EXPECT_TRUE(any_detail(rows, "orphan worktree", DiagStatus::Warn));
    EXPECT_EQ(rows.back(), (DoctorCheck{"tracked", "pruned 1 orphan worktree(s)", DiagStatus::Pass}));
    EXPECT_FALSE(any_detail(check_tracked_layout(false), "orphan worktree", DiagStatus::Warn));
}

// ---- The supervisors' rows -------------------------------------------------------------------

struct SupervisorCase {
    // spine and touch say whether a FakeSupervisor runs for each. gave_up goes into the restart
    // record. spine_row may hold {} placeholders for the two pids, and psyche_row is nullopt when
    // no such row should appear.
    const char* name;
    bool spine, touch, gave_up;
    std::optional<DoctorCheck> spine_row;
    std::optional<DoctorCheck> psyche_row;
};
// gtest prints the case by its name instead of its bytes.
void PrintTo(const SupervisorCase& c, std::ostream* os) { *os << c.name; }
class SupervisorRows : public test::HomeTest, public ::testing::WithParamInterface<SupervisorCase> {};

// A dead psyche: "ready", a recorded poll that is gone, no wrapper.
TEST_P(SupervisorRows, WatchGiveUpAndUnwatchedDeaths) {
    // Each case starts from the same dead psyche: a generation-2 status, a perch whose pid is
    // dead, and a ready file.
    const SupervisorCase& c = GetParam();
    write_psyche_status("quarn", PsycheStatus{2, "quarn-psyche-2-00-00", "t"});
    test::make_perch({.id = "quarn-psyche", .state = PerchState::Psyche, .pid = test::kDeadPid});
    test::write_file(ready_file("quarn-psyche"), "");
    std::optional<test::FakeSupervisor> spine, touch;
    if (c.spine) spine.emplace(tmp(), "_spine-wrapper");
    if (c.touch) touch.emplace(tmp(), "_touch-wrapper");
    // The spine perch and restart record are made only when a spine runs. Without a touch
    // supervisor, the touch perch gets a dead pid and is marked busy.
    if (c.spine) {
        test::make_perch({.id = "quarn-spine", .state = PerchState::Spine, .pid = spine->pid()});
        test::make_perch({.id = "quarn-touch", .state = PerchState::Touch, .pid = touch ? touch->pid() : test::kDeadPid,
                          .busy = !c.touch});
        // Two restarts of the window; one older than it, and one ahead of now, that count for nothing.
        const int64_t now = now_epoch_secs();
        ASSERT_TRUE(write_restart_record("quarn", RestartRecord{2, {1, now - 20, now - 10, now + 3600}, c.gave_up, {}}));
    }
    // Fills the expected detail's placeholders with the spine pid, then the touch pid, each 0 when
    // not running. A detail with no placeholders comes out as written.
    const auto fill = [&](std::optional<DoctorCheck> row) {
        if (row) row->detail = fmt::format(fmt::runtime(row->detail), spine ? spine->pid() : 0, touch ? touch->pid() : 0);
        return row;
    };
    // Rows are found by name, and both sides are compared as optionals, so a row that should be
    // absent is checked as nullopt.
    const auto rows = run_doctor_checks(false);
    const DoctorCheck* s = named(rows, "spine:quarn");
    EXPECT_EQ(s ? std::optional(*s) : std::nullopt, fill(c.spine_row));
    const DoctorCheck* p = named(rows, "psyche:quarn-psyche");
    EXPECT_EQ(p ? std::optional(*p) : std::nullopt, c.psyche_row);

    // `--fix` leaves a dead psyche dead, watched or not: a soft stop would read as a deliberate one.
    const auto fixed = run_doctor_checks(true);
    // After the fix run the ready file is still there, and a Warn row explains why the dead psyche
    // was left alone.
    EXPECT_TRUE(fs::exists(ready_file("quarn-psyche")));
    EXPECT_TRUE(any_detail(fixed, "left alone: a dead psyche, not a stopped one", DiagStatus::Warn));
}

// watching and gave_up share one setup and differ only in the record's gave_up flag. no_touch runs
// a spine without a touch. unwatched runs neither, so there is no spine row, only the psyche Warn.
INSTANTIATE_TEST_SUITE_P(
    Cases, SupervisorRows,
    ::testing::Values(
        SupervisorCase{"watching", true, true, false,
                       DoctorCheck{"spine:quarn", "watching quarn-psyche (spine pid {}, touch pid {}, 2 restarts in gen 2)",
                                   DiagStatus::Pass},
                       std::nullopt},
        SupervisorCase{"gave_up", true, true, true,
                       DoctorCheck{"spine:quarn", "gave up on quarn-psyche in gen 2; `live start quarn` starts it again",
                                   DiagStatus::Warn},
                       std::nullopt},
        SupervisorCase{"no_touch", true, false, false,
                       DoctorCheck{"spine:quarn", "Touch not running (the Spine restarts it)", DiagStatus::Warn},
                       std::nullopt},
        SupervisorCase{"unwatched", false, false, false, std::nullopt,
                       DoctorCheck{"psyche:quarn-psyche",
                                   "ready, but no wrapper runs and no Spine watches it (`live start quarn` or `live "
                                   "boot-spine quarn`)",
                                   DiagStatus::Warn}}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
