
/*
 * Tests the tracked store: a bare seed repository under tracked_root() holding one bootstrap
 * commit on main, plus worktrees per agent and per project on branches a-<id> and p-<id>, under
 * agents/ and projects/. ensure_seed creates or repairs the seed. The worktree functions validate
 * the id, take the tracked root's lock, and add or restore the worktree, adopting files already in
 * its directory; commit_agent_payload commits into it. Further cases cover isolation from the
 * caller's git environment, behaviour when git is missing, id validation, and the error texts of
 * TrackedError and map_git_error.
 */
#include "perch/paths.h"
#include "support/case_name.h"
#include "support/git_helpers.h"
#include "support/support.h"
#include "sys/file_lock.h"
#include "tracked/commit.h"
#include "tracked/error.h"
#include "tracked/tracked.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::git_in;

class Tracked : public test::HomeTest {
protected:
    fs::path root() { return tracked_root(); }
    fs::path seed() { return root() / "seed"; }
    // Counts the seed's per-worktree entries. A missing directory sets ec, ends the loop and
    // yields 0.
    size_t worktree_entries() {
        size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(seed() / "worktrees", ec), end; !ec && it != end; ++it) ++n;
        return n;
    }
};

TEST_F(Tracked, ColdSeedHoldsOneBootstrapCommitAndItsSettings) {
    auto s = ensure_seed();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, seed());
    EXPECT_TRUE(fs::exists(seed() / "HEAD"));
    EXPECT_EQ(git_in(seed(), {"rev-list", "--all", "--count"}), "1");
    EXPECT_EQ(git_in(seed(), {"log", "-1", "--format=%s|%an|%ae|%cn|%ce|%P", "refs/heads/main"}),
              "init: tracked seed|qel-bootstrap|qel-bootstrap@localhost|qel-bootstrap|qel-bootstrap@localhost|");
    // main's tree must match a fixed tree id.
    EXPECT_EQ(git_in(seed(), {"rev-parse", "main^{tree}"}), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    EXPECT_EQ(git_in(seed(), {"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(git_in(seed(), {"config", "--file", "config", "gc.worktreePruneExpire"}), "never");
    EXPECT_EQ(git_in(seed(), {"config", "--file", "config", "core.autocrlf"}), "false");
    EXPECT_EQ(git_in(seed(), {"config", "--file", "config", "core.eol"}), "lf");
    EXPECT_EQ(test::read_file(seed() / "config").find("qel-bootstrap"), std::string::npos);

    // A second ensure_seed changes nothing, and seeding alone creates no agents directory.
    const std::string head = git_in(seed(), {"rev-parse", "HEAD"});
    ASSERT_TRUE(ensure_seed());
    EXPECT_EQ(git_in(seed(), {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git_in(seed(), {"rev-list", "--all", "--count"}), "1");
    EXPECT_FALSE(fs::exists(root() / "agents"));
}

// A creation that stopped after "init" (HEAD there, no main) is finished by the next call.
TEST_F(Tracked, HalfDoneSeedIsRepaired) {
    // Simulates creation stopped after init: a bare repository with no main. The next ensure_seed
    // must add the bootstrap commit and settings so a worktree can follow.
    fs::create_directories(seed());
    git_in(root(), {"init", "-q", "--bare", seed().string()});
    ASSERT_TRUE(ensure_seed());
    EXPECT_EQ(git_in(seed(), {"log", "-1", "--format=%s", "refs/heads/main"}), "init: tracked seed");
    EXPECT_EQ(git_in(seed(), {"config", "--file", "config", "core.eol"}), "lf");
    auto wt = ensure_agent_worktree("quarn");
    ASSERT_TRUE(wt) << wt.error().text();
    // A linked worktree's .git is a file, not a directory.
    EXPECT_TRUE(fs::is_regular_file(*wt / ".git"));
}

// A seed that lost its main branch, and whose repair fails (git refuses "init"), still takes
// commits into the worktrees it has; only a new worktree fails, with git's own message.
TEST_F(Tracked, FailingSeedRepairStillLetsCommitsIntoAnExistingWorktree) {
    auto wt = ensure_agent_worktree("quarn");
    ASSERT_TRUE(wt) << wt.error().text();
    // Deleting main forces a repair. The fake git then refuses any call containing "init" (exit
    // 128) and passes every other call to the real git.
    git_in(seed(), {"update-ref", "-d", "refs/heads/main"});
    const std::string real_git = test::find_on_path("git").string();
    ASSERT_FALSE(real_git.empty());
    test::FakeBin bin(tmp() / "git-refusing-init");
    bin.script("git", "for a in \"$@\"; do [ \"$a\" = init ] && { echo 'fatal: init refused' >&2; exit 128; }; done\n"
                      "exec '" + real_git + "' \"$@\"\n");

    test::write_file(*wt / "live_context.md", "still versioned\n");
    ::testing::internal::CaptureStderr();
    auto c = commit_agent_payload("quarn", {"live_context.md"}, "context-save: quarn live_context");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(git_in(*wt, {"log", "-1", "--format=%s"}), "context-save: quarn live_context");
    // Either outcome is accepted: no output, or a line starting with the repair warning.
    EXPECT_TRUE(err.empty() || err.rfind("WARNING: tracked seed repair failed: ", 0) == 0) << err;
    auto other = ensure_agent_worktree("pravel");
    ASSERT_FALSE(other);
    // Adding a worktree needs main, so a new one fails with git's message as WorktreeFailed.
    EXPECT_EQ(other.error().kind, TrackedError::Kind::WorktreeFailed) << other.error().text();
}

TEST_F(Tracked, AgentWorktreeIsCreatedOnceAndComesBackAfterDeletion) {
    auto wt = ensure_agent_worktree("quarn");
    ASSERT_TRUE(wt) << wt.error().text();
    EXPECT_EQ(*wt, root() / "agents" / "quarn");
    EXPECT_TRUE(fs::is_regular_file(*wt / ".git"));
    // The agent's branch ref is a-<id> and resolves to a 40-digit id.
    EXPECT_EQ(git_in(seed(), {"rev-parse", "--verify", "refs/heads/a-quarn"}).size(), 40u);

    ASSERT_EQ(ensure_agent_worktree("quarn").value(), *wt);
    EXPECT_EQ(worktree_entries(), 1u);

    test::write_file(*wt / "live_context.md", "kept\n");
    ASSERT_TRUE(commit_agent_payload("quarn", {"live_context.md"}, "context-save: quarn live_context"));
    // After the directory is removed, the worktree is rebuilt from its branch, committed files
    // included, and the seed still has a single worktree entry rather than a stale one beside a
    // new one.
    fs::remove_all(*wt);
    auto back = ensure_agent_worktree("quarn");
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, *wt);
    EXPECT_TRUE(fs::exists(*wt / ".git"));
    EXPECT_EQ(test::read_file(*wt / "live_context.md"), "kept\n");  // history came back with the branch
    EXPECT_EQ(worktree_entries(), 1u);
}

// Files written while git was unavailable: the directory is versioned again, the files kept,
// and nothing is left beside it.
TEST_F(Tracked, WorktreeDirectoryWithoutGitIsAdoptedWithItsFiles) {
    // The directory exists with files but no .git, as when it was written while git was
    // unavailable.
    const fs::path wt = root() / "agents" / "quarn";
    test::write_file(wt / "live_context.md", "written without git\n");
    test::write_file(wt / "notes" / "a.txt", "nested\n");
    auto r = ensure_agent_worktree("quarn");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(fs::is_regular_file(wt / ".git"));
    EXPECT_EQ(test::read_file(wt / "live_context.md"), "written without git\n");
    EXPECT_EQ(test::read_file(wt / "notes" / "a.txt"), "nested\n");
    std::vector<std::string> agents;
    for (const auto& e : fs::directory_iterator(root() / "agents")) agents.push_back(e.path().filename().string());
    // Adoption leaves no sibling directory under agents/ beside the worktree.
    EXPECT_EQ(agents, std::vector<std::string>{"quarn"});
    ASSERT_TRUE(commit_agent_payload("quarn", {"live_context.md"}, "context-save: quarn live_context"));
    EXPECT_EQ(git_in(wt, {"show", "HEAD:live_context.md"}), "written without git");

    // The same after an earlier worktree left its branch behind.
    fs::remove_all(wt);
    // After a branch already exists, adoption keeps the file on disk and also brings back the
    // committed live_context.md.
    test::write_file(wt / "memformat.xml", "<m/>\n");
    ASSERT_TRUE(ensure_agent_worktree("quarn"));
    EXPECT_TRUE(fs::exists(wt / ".git"));
    EXPECT_EQ(test::read_file(wt / "memformat.xml"), "<m/>\n");
    EXPECT_EQ(test::read_file(wt / "live_context.md"), "written without git\n");
}

// A worktree is not created without the tracked root's lock (held here past its bound): a second
// creator beside the first would race in git's steps and in setting early files aside.
TEST_F(Tracked, WorktreeCreationWithoutTheLockCreatesNothing) {
    // The seed is created first, so the failure below comes from the lock alone.
    ASSERT_TRUE(ensure_seed());
    const fs::path wt = root() / "agents" / "quarn";
    test::write_file(wt / "live_context.md", "written without git\n");
    const auto held = FileLock::on_directory(root());
    ASSERT_TRUE(held) << held.error();
    const auto r = ensure_agent_worktree("quarn");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TrackedError::Kind::Io);
    // The reported wait is 10 s. Nothing is created: no .git, the early file is untouched, and no
    // worktree entry is added.
    EXPECT_EQ(r.error().text(), "io error: cannot lock " + test::as_text(root()).string() + ": it is held by another process (waited 10 s)");
    EXPECT_FALSE(fs::exists(wt / ".git"));
    EXPECT_EQ(test::read_file(wt / "live_context.md"), "written without git\n");
    EXPECT_EQ(worktree_entries(), 0u);
}

TEST_F(Tracked, InvalidIdTouchesNothing) {
    // The id is refused before anything exists on disk: neither agents/ nor the seed is created.
    auto r = ensure_agent_worktree("../etc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TrackedError::Kind::InvalidId);
    EXPECT_EQ(r.error().detail, "../etc");
    EXPECT_FALSE(fs::exists(root() / "agents"));
    EXPECT_FALSE(fs::exists(seed()));
}

TEST_F(Tracked, ProjectWorktree) {
    // Project worktrees go under projects/ on branch p-<id>.
    auto r = ensure_project_worktree("claude_skill_vyk");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, root() / "projects" / "claude_skill_vyk");
    EXPECT_TRUE(fs::exists(*r / ".git"));
    EXPECT_EQ(git_in(seed(), {"rev-parse", "--verify", "refs/heads/p-claude_skill_vyk"}).size(), 40u);
}

// A hook's git environment must not reach the store: the user's index and repository stay as
// they were, and the store's commit lands in the agent worktree.
TEST_F(Tracked, CallersGitEnvironmentNeverReachesTheStore) {
    const fs::path user = tmp() / "user-repo";
    test::make_repo(user);
    const std::string index_before = test::read_file(user / ".git" / "index");
    const std::string head_before = git_in(user, {"rev-parse", "HEAD"});
    // Git variables as a hook would pass them, pointing at the user's repository, plus a foreign
    // author name and locale. Store operations must ignore all of them.
    test::ScopedEnv index("GIT_INDEX_FILE", (user / ".git" / "index").string()),
        dir("GIT_DIR", (user / ".git").string()), work("GIT_WORK_TREE", user.string()),
        author("GIT_AUTHOR_NAME", "intruder"), lang("LC_ALL", "de_DE.UTF-8");

    auto wt = ensure_agent_worktree("quarn");
    ASSERT_TRUE(wt) << wt.error().text();
    test::write_file(*wt / "live_context.md", "agent\n");
    auto c = commit_agent_payload("quarn", {"live_context.md"}, "context-save: quarn live_context");
    ASSERT_TRUE(c) << c.error().text();

    EXPECT_EQ(test::read_file(user / ".git" / "index"), index_before);
    EXPECT_EQ(git_in(user, {"rev-parse", "HEAD"}), head_before);
    // The user's index and HEAD are unchanged, and the commit carries the bootstrap author, not
    // the injected name.
    EXPECT_EQ(git_in(*wt, {"log", "-1", "--format=%s|%an"}), "context-save: quarn live_context|qel-bootstrap");
}

TEST_F(Tracked, MissingGitIsGitUnavailableButAnExistingWorktreeStillServes) {
    ASSERT_TRUE(ensure_agent_worktree("quarn"));
    // With only the fake bin directory searched, git cannot be found.
    test::FakeBin bin(tmp() / "no-git", /*only=*/true);
    // An existing worktree is still returned without running git; a new one reports
    // GitUnavailable.
    EXPECT_EQ(ensure_agent_worktree("quarn").value(), root() / "agents" / "quarn");
    auto other = ensure_agent_worktree("pravel");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, TrackedError::Kind::GitUnavailable);
}

TEST_F(Tracked, MissingGitWarnsOncePerProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test::FakeBin bin(tmp() / "no-git", /*only=*/true);
            const bool first = !ensure_seed() && ensure_seed().error().kind == TrackedError::Kind::GitUnavailable;
            std::error_code ec;
            fs::remove_all(tmp(), ec);  // std::exit skips the fixture that would
            std::exit(first ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "^WARNING: git unavailable \xE2\x80\x94 tracked-dir not versioned \\(commune/signoff still functional\\)\n$");
}

struct IdCase {
    std::string id;
    bool ok;
};
void PrintTo(const IdCase& c, std::ostream* os) { test::print_case_text(c.id, os); }
class ValidateIdChars : public ::testing::TestWithParam<IdCase> {};
TEST_P(ValidateIdChars, Accepts) { EXPECT_EQ(validate_id_chars(GetParam().id), GetParam().ok) << GetParam().id; }
// Only ASCII letters, digits, "_" and "-" pass, and 65 characters still pass. Empty ids, path
// separators, dots, spaces, shell metacharacters and non-ASCII bytes fail.
INSTANTIATE_TEST_SUITE_P(Cases, ValidateIdChars,
                         ::testing::Values(IdCase{"quarn", true}, IdCase{"a1", true}, IdCase{"claude_skill_vyk", true},
                                           IdCase{"X-Y-Z-9", true}, IdCase{"agent_007", true},
                                           IdCase{std::string(65, 'a'), true}, IdCase{"", false},
                                           IdCase{"../etc", false}, IdCase{"a/b", false}, IdCase{"a\\b", false},
                                           IdCase{"a.b", false}, IdCase{"a b", false}, IdCase{"a;b", false},
                                           IdCase{"a|b", false}, IdCase{"a$b", false}, IdCase{"a`b", false},
                                           IdCase{"\xC3\xA9", false}));

TEST(TrackedErrorText, DisplayTexts) {
    EXPECT_EQ(TrackedError::git_unavailable().text(), "git unavailable \xE2\x80\x94 tracked-dir not versioned");
    EXPECT_EQ(TrackedError::git_failed("git timed out").text(), "git failed: git timed out");
    EXPECT_EQ(TrackedError::io("No such file or directory").text(), "io error: No such file or directory");
    EXPECT_EQ(TrackedError::invalid_id("../etc").text(), "invalid id: \"../etc\" (must match [A-Za-z0-9_-]+)");
    EXPECT_EQ(TrackedError::invalid_id("a\"b\\c\td\n\x01").text(),
              "invalid id: \"a\\\"b\\\\c\\td\\n\\u{1}\" (must match [A-Za-z0-9_-]+)");
    EXPECT_EQ(TrackedError::worktree_failed("fatal: x").text(), "worktree add failed: fatal: x");
    EXPECT_EQ(TrackedError::invalid_trigger("gibberish").text(),
              "invalid trigger: \"gibberish\" (must be one of boot|pulse|commune|signoff)");
    // debug() shows the kind name and, when there is one, the quoted detail.
    EXPECT_EQ(TrackedError::invalid_id("x").debug(), "InvalidId(\"x\")");
    EXPECT_EQ(TrackedError::git_unavailable().debug(), "GitUnavailable");
}

TEST(MapGitError, Mapping) {
    EXPECT_EQ(map_git_error(GitError::timed_out()).text(), "git failed: git timed out");
    // Git's stderr lines are joined with "; " and its final newline dropped; an io failure keeps
    // kind Io and its detail.
    EXPECT_EQ(map_git_error(GitError::non_zero_exit("fatal: a\nhint: b\n")).text(), "git failed: fatal: a; hint: b");
    EXPECT_EQ(map_git_error(GitError::io("broken pipe")).kind, TrackedError::Kind::Io);
    EXPECT_EQ(map_git_error(GitError::io("broken pipe")).detail, "broken pipe");
    // Names of the directories under the tracked root that hold agent and project worktrees.
    EXPECT_EQ(scope_dir_name(WorktreeKind::Agent), "agents");
    EXPECT_EQ(scope_dir_name(WorktreeKind::Project), "projects");
}

}  // namespace
}  // namespace vyk
