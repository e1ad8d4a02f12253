// The doctor's tracked-store rows with real git, and its report rows and fixes.
#include "hooks/doctor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "perch/paths.h"
#include "support/git_helpers.h"
#include "support/support.h"
#include "sys/spawn.h"
#include "sys/text.h"
#include "tracked/tracked.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

const DoctorCheck* named(const std::vector<DoctorCheck>& rows, const std::string& name) {
    for (const auto& r : rows)
        if (r.name == name) return &r;
    return nullptr;
}
bool any_detail(const std::vector<DoctorCheck>& rows, const std::string& part, DiagStatus status) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const DoctorCheck& r) { return r.status == status && r.detail.find(part) != std::string::npos; });
}

class TrackedLayout : public test::HomeTest {};

TEST_F(TrackedLayout, NeverCreatedStoreIsOnePassRow) {
    const auto rows = check_tracked_layout(true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (DoctorCheck{"tracked", "not yet initialized (will auto-init on first commune/signoff)",
                                    DiagStatus::Pass}));
}

TEST_F(TrackedLayout, WithoutGitTheOnlyRowFails) {
    ASSERT_TRUE(ensure_agent_worktree("quarn"));
    test::FakeBin bin(tmp() / "no-git", /*only=*/true);
    EXPECT_EQ(check_tracked_layout(true),
              (std::vector<DoctorCheck>{{"tracked",
                                         "git missing -- tracked-dir not versioned (commune/signoff still functional)",
                                         DiagStatus::Fail}}));
}

TEST_F(TrackedLayout, SeedWorktreesStatesAndTheOrphanPrunedOnce) {
    for (const char* id : {"quarn", "dirty", "local", "gone"}) ASSERT_TRUE(ensure_agent_worktree(id));
    test::write_file(agent_worktree_path("dirty") / "uncommitted.md", "x\n");
    test::write_file(agent_worktree_path("dirty") / "second.md", "x\n");
    test::write_file(agent_worktree_path("local") / "payload.md", "hello\n");
    ASSERT_TRUE(commit_agent_payload("local", {"payload.md"}, "commune: local"));

    auto rows = check_tracked_layout(false);
    EXPECT_EQ(rows[0], (DoctorCheck{"tracked", "seed initialized at " + seed_path().string(), DiagStatus::Pass}));
    ASSERT_NE(named(rows, "tracked:agent:quarn"), nullptr);
    EXPECT_EQ(*named(rows, "tracked:agent:quarn"),
              (DoctorCheck{"tracked:agent:quarn", "quarn \u2192 a-quarn \u2192 clean", DiagStatus::Pass}));
    EXPECT_EQ(*named(rows, "tracked:agent:dirty"),
              (DoctorCheck{"tracked:agent:dirty", "dirty \u2192 a-dirty \u2192 dirty (2 modified)", DiagStatus::Warn}));
    EXPECT_EQ(*named(rows, "tracked:agent:local"),
              (DoctorCheck{"tracked:agent:local", "local \u2192 a-local \u2192 1 local", DiagStatus::Pass}));
    // No orphan yet, so nothing to prune even with the fix.
    EXPECT_FALSE(any_detail(check_tracked_layout(true), "prune", DiagStatus::Pass));

    fs::remove_all(agent_worktree_path("gone"));
    rows = check_tracked_layout(false);
    EXPECT_EQ(rows.back(), (DoctorCheck{"tracked", "orphan worktree at seed/worktrees/gone (run --fix to prune)",
                                        DiagStatus::Warn}));
    EXPECT_FALSE(any_detail(rows, "pruned", DiagStatus::Pass));

    // A prune that fails is reported with git's error, the orphan row kept.
    {
        const auto real_git = run_process({"/bin/sh", "-c", "command -v git"});
        ASSERT_TRUE(real_git && real_git->exit_code == 0);
        test::FakeBin bin(tmp() / "bad-git");
        bin.script("git", "case \"$*\" in *'worktree prune --expire=now'*) echo 'fatal: no prune' >&2; exit 128;; esac\n"
                          "exec '" + trim_white_space(real_git->std_out) + "' \"$@\"\n");
        rows = check_tracked_layout(true);
        EXPECT_TRUE(any_detail(rows, "orphan worktree at seed/worktrees/gone", DiagStatus::Warn));
        EXPECT_EQ(rows.back(), (DoctorCheck{"tracked", "prune failed: git: nonzero exit: fatal: no prune", DiagStatus::Warn}));
    }
    rows = check_tracked_layout(true);
    EXPECT_TRUE(any_detail(rows, "orphan worktree", DiagStatus::Warn));
    EXPECT_EQ(rows.back(), (DoctorCheck{"tracked", "pruned 1 orphan worktree(s)", DiagStatus::Pass}));
    EXPECT_FALSE(any_detail(check_tracked_layout(false), "orphan worktree", DiagStatus::Warn));
}

}  // namespace
}  // namespace vyk
