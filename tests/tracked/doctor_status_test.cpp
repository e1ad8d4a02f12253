/*
 * Tests the pieces doctor_status builds its report from, and the report itself.
 * parse_worktree_porcelain turns porcelain worktree listings into entries of path, optional
 * branch, and bare and prunable flags. reverse_map_branch maps an a- or p- branch back to its
 * scope and name, and parse_prune_orphans takes worktree names from prune's Removing lines.
 * doctor_status then gives one WorktreeRow per live worktree, bare seed first, and lists worktrees
 * whose folders are gone as orphans.
 */
#include "tracked/tracked.h"
#include "tracked/doctor_status.h"

#include "perch/paths.h"
#include "support/case_name.h"
#include "support/git_helpers.h"
#include "support/support.h"
#include "tracked/commit.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// A bare seed and one agent worktree, each record ending at a blank line.
const std::string LISTING =
    "worktree /tmp/seed\nbare\n\nworktree /tmp/agents/quarn\nHEAD abcdef0123456789abcdef0123456789abcdef01\n"
    "branch refs/heads/a-quarn\n\n";

struct PorcelainCase {
    std::string name, text;
    // Each entry is the path, the branch if any, then the bare and prunable flags.
    std::vector<RawWorktreeEntry> entries;
};
void PrintTo(const PorcelainCase& c, std::ostream* os) { *os << c.name; }
class Porcelain : public ::testing::TestWithParam<PorcelainCase> {};
TEST_P(Porcelain, Parses) { EXPECT_EQ(parse_worktree_porcelain(GetParam().text), GetParam().entries); }
// A blank line ends a record, so the branch after the stray blanks belongs to none. A prunable
// line with or without a reason sets the flag, and CRLF is trimmed. Within one record a later
// worktree or branch line replaces the earlier one, with trailing spaces dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, Porcelain,
    ::testing::Values(
        PorcelainCase{"plain", LISTING,
                      {{"/tmp/seed", std::nullopt, true, false}, {"/tmp/agents/quarn", "refs/heads/a-quarn", false, false}}},
        PorcelainCase{"prunable",
                      "worktree /tmp/seed\nbare\n\nworktree /tmp/agents/quarn\nbranch refs/heads/a-quarn\n"
                      "prunable gitdir file points to non-existent location\n\n",
                      {{"/tmp/seed", std::nullopt, true, false}, {"/tmp/agents/quarn", "refs/heads/a-quarn", false, true}}},
        PorcelainCase{"crlf",
                      "worktree /tmp/seed\r\nbare\r\n\r\nworktree /tmp/agents/quarn\r\nbranch refs/heads/a-quarn\r\n",
                      {{"/tmp/seed", std::nullopt, true, false}, {"/tmp/agents/quarn", "refs/heads/a-quarn", false, false}}},
        PorcelainCase{"detached_and_stray_blank_lines",
                      "\n\nworktree /w\nHEAD 0123\ndetached\nlocked\nprunable\n\n\n\nbranch refs/heads/x\n",
                      {{"/w", std::nullopt, false, true}}},
        PorcelainCase{"later_lines_replace", "worktree /a\nworktree /b  \nbranch refs/heads/p-x\nbranch refs/heads/a-y\n",
                      {{"/b", "refs/heads/a-y", false, false}}},
        PorcelainCase{"empty", "", {}}),
    test::CaseName{});

TEST(ReverseMapBranch, Cases) {
    using P = std::pair<WorktreeScope, std::string>;
    // Only the first prefix is taken, so a-p-x is agent "p-x"; a name must be non-empty and the
    // full refs/heads/ prefix present.
    EXPECT_EQ(reverse_map_branch("refs/heads/a-quarn"), (P{WorktreeScope::Agent, "quarn"}));
    EXPECT_EQ(reverse_map_branch("refs/heads/p-claude_skill_vyk"), (P{WorktreeScope::Project, "claude_skill_vyk"}));
    EXPECT_EQ(reverse_map_branch("refs/heads/a-p-x"), (P{WorktreeScope::Agent, "p-x"}));
    for (const char* b : {"refs/heads/main", "refs/heads/x-foo", "refs/heads/a-", "refs/heads/p-", "a-quarn", ""})
        EXPECT_FALSE(reverse_map_branch(b)) << b;
}

TEST(PruneOrphans, Cases) {
    EXPECT_EQ(parse_prune_orphans("Removing worktrees/quarn: gitdir file points to non-existent location\n"
                                  "Removing worktrees/pravel: gitdir file points to non-existent location\n"),
              (std::vector<std::string>{"quarn", "pravel"}));
    // Leading blanks are skipped, a name ends at a space, ':' or CR, and duplicates stay; Keeping
    // lines, empty names and other text give nothing.
    EXPECT_EQ(parse_prune_orphans("  Removing worktrees/a b\nRemoving worktrees/a\r\nKeeping worktrees/z: x\n"
                                  "Removing worktrees/: x\nRemoving nothing\n"),
              (std::vector<std::string>{"a", "a"}));
    EXPECT_TRUE(parse_prune_orphans("").empty());
    EXPECT_TRUE(parse_prune_orphans("\n").empty());
}

TEST(DoctorRenderings, ShowTypeAndFields) {
    std::ostringstream os;
    // Rendered in a debug-struct style, with the state nested alongside its count.
    os << WorktreeRow{WorktreeScope::Agent, "quarn", "a-quarn", WorktreeState::dirty(2)};
    EXPECT_EQ(os.str(), R"(WorktreeRow { scope: Agent, name: "quarn", branch: "a-quarn", state: Dirty { modified: 2 } })");
}

class Doctor : public test::HomeTest {
protected:
    // Finds a row by name, or nullptr when no row has it, as for the orphan.
    const WorktreeRow* row(const TrackedStatus& s, const std::string& name) {
        for (const auto& r : s.rows)
            if (r.name == name) return &r;
        return nullptr;
    }
};

TEST_F(Doctor, FreshHomeHasNoSeed) {
    const TrackedStatus s = doctor_status();
    EXPECT_FALSE(s.git_missing);
    EXPECT_FALSE(s.seed_initialized);
    EXPECT_TRUE(s.rows.empty());
    EXPECT_TRUE(s.orphans.empty());
}

TEST_F(Doctor, MissingGit) {
    // With no git to run, the report says so and cannot see a seed.
    test::FakeBin bin(tmp() / "no-git", /*only=*/true);
    const TrackedStatus s = doctor_status();
    EXPECT_TRUE(s.git_missing);
    EXPECT_FALSE(s.seed_initialized);
}

TEST_F(Doctor, CleanDirtyLocalOnlyAndOrphanWorktrees) {
    // clean stays untouched, dirty gets an uncommitted file, local gets a commit of its own, and
    // gone loses its folder while git still lists it.
    for (const char* id : {"clean", "dirty", "local", "gone"}) ASSERT_TRUE(ensure_agent_worktree(id));
    ASSERT_TRUE(ensure_project_worktree("proj"));
    test::write_file(agent_worktree_path("dirty") / "foo.txt", "uncommitted change\n");
    test::write_file(agent_worktree_path("local") / "payload.md", "hello\n");
    ASSERT_TRUE(commit_agent_payload("local", {"payload.md"}, "commune: local echo"));
    fs::remove_all(agent_worktree_path("gone"));

    const TrackedStatus s = doctor_status();
    EXPECT_TRUE(s.seed_initialized);
    EXPECT_FALSE(s.git_missing);
    ASSERT_FALSE(s.rows.empty());
    // The bare seed comes first and has no name.
    EXPECT_EQ(s.rows[0].scope, WorktreeScope::Bare);
    EXPECT_EQ(s.rows[0].name, "");
    ASSERT_NE(row(s, "clean"), nullptr);
    EXPECT_EQ(*row(s, "clean"), (WorktreeRow{WorktreeScope::Agent, "clean", "a-clean", WorktreeState::clean()}));
    EXPECT_EQ(*row(s, "dirty"), (WorktreeRow{WorktreeScope::Agent, "dirty", "a-dirty", WorktreeState::dirty(1)}));
    // A commit made in the worktree counts as local_only, while an uncommitted file counts as
    // dirty.
    EXPECT_EQ(*row(s, "local"), (WorktreeRow{WorktreeScope::Agent, "local", "a-local", WorktreeState::local_only(1)}));
    EXPECT_EQ(*row(s, "proj"), (WorktreeRow{WorktreeScope::Project, "proj", "p-proj", WorktreeState::clean()}));
    // The doctor reads the count of each state by its own name.
    EXPECT_EQ(row(s, "dirty")->state.modified, 1u);
    EXPECT_EQ(row(s, "dirty")->state.commits, 0u);
    EXPECT_EQ(row(s, "local")->state.commits, 1u);
    EXPECT_EQ(row(s, "local")->state.modified, 0u);
    EXPECT_EQ(row(s, "gone"), nullptr);
    EXPECT_EQ(s.orphans, std::vector<std::string>{"gone"});
    // Bare seed, clean, dirty, local and proj make five rows; the orphan has none.
    EXPECT_EQ(s.rows.size(), 5u);
    // The report changes nothing: the stale entry is still there.
    EXPECT_TRUE(fs::exists(tracked_root() / "seed" / "worktrees" / "gone"));
}

}  // namespace
}  // namespace vyk
