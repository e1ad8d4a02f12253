/*
 * Tests fork_files_only, which copies live_context.md and, when present, memformat.xml from one
 * agent's worktree to a new agent's worktree and commits them. The commit subject names memformat
 * when that file was copied and live_context otherwise. The fixture's context helper makes the
 * source worktree and writes its files, and last_subject reads the newest commit subject with git.
 */
#include "live/fork.h"

#include <gtest/gtest.h>

#include "perch/paths.h"
#include "support/git_helpers.h"
#include "support/support.h"
#include "tracked/tracked.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

class Fork : public test::HomeTest {
protected:
    fs::path agent(const std::string& id) const { return agent_worktree_path(id); }
    void context(const std::string& id, const std::string& text, const std::optional<std::string>& memformat) const {
        ASSERT_TRUE(ensure_agent_worktree(id));
        test::write_file(agent(id) / "live_context.md", text);
        if (memformat) test::write_file(agent(id) / "memformat.xml", *memformat);
    }
    std::string last_subject(const std::string& id) const { return test::git_in(agent(id), {"log", "-1", "--format=%s"}); }
};

TEST_F(Fork, CopiesTheContextAndMemformatAndCommitsThem) {
    context("src1", "ctx body\n", "<memformat>x</memformat>");
    ASSERT_TRUE(fork_files_only("src1", "new1"));
    EXPECT_EQ(test::read_file(agent("new1") / "live_context.md"), "ctx body\n");
    EXPECT_EQ(test::read_file(agent("new1") / "memformat.xml"), "<memformat>x</memformat>");
    EXPECT_EQ(last_subject("new1"), "context-save: new1 memformat \xe2\x80\x94 fork");
    // An empty porcelain status shows the copied files were committed, not left untracked.
    EXPECT_EQ(test::git_in(agent("new1"), {"status", "--porcelain"}), "");

    context("src2", "only\n", std::nullopt);
    ASSERT_TRUE(fork_files_only("src2", "new2"));
    EXPECT_EQ(test::read_file(agent("new2") / "live_context.md"), "only\n");
    EXPECT_FALSE(fs::exists(agent("new2") / "memformat.xml"));
    EXPECT_EQ(last_subject("new2"), "context-save: new2 live_context \xe2\x80\x94 fork");
}

// Checks run in this order: source id, new id, psyche-form name, equal ids, an existing perch for
// the new id, and finally a source with no context. Each call passes only the checks before its
// own, so the error shows which check ran first.
TEST_F(Fork, RefusalsInTheirOrder) {
    const auto err = [](std::string_view s, std::string_view n) { return fork_files_only(s, n).error(); };
    EXPECT_EQ(err("../etc/passwd", "../e"),
              "INVALID_SRC:../etc/passwd (invalid agent_id '../etc/passwd': must match [A-Za-z0-9_-]{1,64})");
    EXPECT_EQ(err("src", "../e"), "INVALID_NEW_ID:../e (invalid agent_id '../e': must match [A-Za-z0-9_-]{1,64})");
    const std::string psyche_form = std::string(64, 'x') + "-psyche";  // names a psyche, cannot be started
    EXPECT_TRUE(err("src", psyche_form).starts_with("INVALID_NEW_ID:" + psyche_form + " ("));
    // A refused new id leaves nothing created under tracked_root()/"seed".
    EXPECT_FALSE(fs::exists(tracked_root() / "seed"));
    EXPECT_EQ(err("src6", "src6"), "INVALID_FORK:src6 src and new_id must differ");
    // Any info.json under vykery_dir()/"taken" is enough for the new id to count as already having
    // a perch.
    test::write_file(vykery_dir() / "taken" / "info.json", "{}");
    EXPECT_EQ(err("ghost", "taken"), "COLLISION:taken already has a perch (use a different new_id)");
    EXPECT_EQ(err("ghost", "new3"), "NO_CONTEXT:ghost (no agents/ghost/live_context.md \xe2\x80\x94 nothing to fork)");
}

TEST_F(Fork, WithoutGitTheCopyStandsAndTheCommitFailureIsSaid) {
    test::write_file(agent("src7") / "live_context.md", "by hand\n");
    // PATH points at a directory that was never created, so git cannot be found. The source file
    // is written without ensuring a worktree, so the copy is plain file work that does not need
    // git.
    test::ScopedEnv path("PATH", (tmp() / "no-bin").string());
    testing::internal::CaptureStderr();
    // The fork still succeeds; the commit failure is only reported on stderr, and the copied file
    // stays in place.
    ASSERT_TRUE(fork_files_only("src7", "new7"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[fork] tracked commit failed for new7 (payload still on disk): "), std::string::npos) << err;
    EXPECT_EQ(test::read_file(agent("new7") / "live_context.md"), "by hand\n");
}

}  // namespace
}  // namespace vyk
