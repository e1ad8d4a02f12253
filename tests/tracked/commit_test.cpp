/*
 * Tests how agent payload commits are made. cap_short_50 shortens a body's first line to 50
 * characters, and compose_commit_subject builds "<kind>: <agent> <trigger>" with an optional dash
 * and the capped body. commit_agent_payload stages the named files in the agent's worktree and
 * commits them with that subject plus Machine and Project trailers. Each fixture test first gets
 * quarn's worktree from ensure_agent_worktree, then reads the outcome back through git. Failures
 * come back as one-line TrackedError texts, and a leftover index lock is cleared only once it is
 * old.
 */
#include "tracked/tracked.h"
#include "tracked/commit.h"

#include "perch/paths.h"
#include "support/case_name.h"
#include "support/git_helpers.h"
#include "support/support.h"
#include "tracked/error.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::git_in;

using test::ELLIPSIS;
using test::DASH;

struct CapCase {
    std::string name, body, capped;
};
// Prints only the case name when a parameter is shown in a failure message.
void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }
class CapShort50 : public ::testing::TestWithParam<CapCase> {};
TEST_P(CapShort50, Caps) { EXPECT_EQ(cap_short_50(GetParam().body), GetParam().capped); }
// Only the first line counts, trimmed of blanks and the carriage return. A body of only whitespace
// caps to nothing, exactly 50 characters stay whole, and 60 become 50 plus the ellipsis.
INSTANTIATE_TEST_SUITE_P(Cases, CapShort50,
                         ::testing::Values(CapCase{"empty", "", ""}, CapCase{"blanks", "   ", ""},
                                           CapCase{"line_feeds", "\n\n", ""},
                                           CapCase{"short", "short body", "short body"},
                                           CapCase{"fifty", std::string(50, 'a'), std::string(50, 'a')},
                                           CapCase{"sixty", std::string(60, 'a'), std::string(50, 'a') + ELLIPSIS},
                                           CapCase{"first_line_trimmed", "  first  \r\nsecond", "first"}),
                         test::CaseName{});

TEST(CapShort50, FourByteCharactersAreNeverSplit) {
    std::string body;
    // 51 four-byte sequences make 204 bytes; the cap keeps 50 whole characters, the first 200
    // bytes, so it counts characters and not bytes.
    for (int i = 0; i < 51; ++i) body += "\xF0\x9F\x8E\x89";
    EXPECT_EQ(cap_short_50(body), body.substr(0, 200) + ELLIPSIS);
}

struct SubjectCase {
    std::string name, kind, trigger, body, subject;
};
void PrintTo(const SubjectCase& c, std::ostream* os) { *os << c.name; }
class ComposeSubject : public ::testing::TestWithParam<SubjectCase> {};
TEST_P(ComposeSubject, Composes) {
    const auto& c = GetParam();
    EXPECT_EQ(compose_commit_subject(c.kind, "quarn", c.trigger, c.body), c.subject);
}
// The subject is "<kind>: quarn <trigger>", then DASH and the capped first body line; an empty or
// blank body drops the dash and everything after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeSubject,
    ::testing::Values(SubjectCase{"commune_with_body", "commune", "echo", "phase 24 wave 2 done",
                                  "commune: quarn echo" + DASH + "phase 24 wave 2 done"},
                      SubjectCase{"empty_body", "commune", "echo", "", "commune: quarn echo"},
                      SubjectCase{"blank_body", "signoff", "init_signoff", "   \n  ", "signoff: quarn init_signoff"},
                      SubjectCase{"first_line_only", "commune", "echo", "first\nsecond",
                                  "commune: quarn echo" + DASH + "first"},
                      SubjectCase{"long_body_capped", "commune", "echo", std::string(60, 'a'),
                                  "commune: quarn echo" + DASH + std::string(50, 'a') + ELLIPSIS},
                      SubjectCase{"signoff", "signoff", "echo", "ok", "signoff: quarn echo" + DASH + "ok"},
                      SubjectCase{"echo", "echo", "echo", "ok", "echo: quarn echo" + DASH + "ok"},
                      SubjectCase{"context_save", "context-save", "echo", "ok",
                                  "context-save: quarn echo" + DASH + "ok"},
                      SubjectCase{"amend_signoff", "amend-signoff", "echo", "ok",
                                  "amend-signoff: quarn echo" + DASH + "ok"},
                      SubjectCase{"sessions", "sessions", "echo", "ok", "sessions: quarn echo" + DASH + "ok"},
                      SubjectCase{"migrate", "migrate", "echo", "ok", "migrate: quarn echo" + DASH + "ok"}),
    test::CaseName{});

class Commit : public test::HomeTest {
protected:
    // Every test works in quarn's agent worktree, made for each test's own home; a failure here
    // stops the test with the error's text.
    void SetUp() override {
        auto r = ensure_agent_worktree("quarn");
        ASSERT_TRUE(r) << r.error().text();
        wt = *r;
    }
    // A new worktree already holds one commit, so one payload commit brings the count to 2.
    int commits() { return std::stoi(git_in(wt, {"rev-list", "--count", "HEAD"})); }
    fs::path wt;
};

TEST_F(Commit, MessageHoldsSubjectAndAgentTrailers) {
    test::write_file(wt / "live_context.md", "hello\n");
    const std::string subject = compose_commit_subject("commune", "quarn", "echo", "hello world");
    auto r = commit_agent_payload("quarn", {"live_context.md"}, subject);
    ASSERT_TRUE(r) << r.error().text();
    const std::string message = git_in(wt, {"log", "-1", "--format=%B"});
    EXPECT_EQ(message.substr(0, message.find('\n')), "commune: quarn echo" + DASH + "hello world");
    // The Machine trailer opens the block after a blank line, and a Project trailer starts a later
    // line.
    EXPECT_NE(message.find("\n\nMachine: "), std::string::npos);
    EXPECT_NE(message.find("\nProject: "), std::string::npos);
    EXPECT_EQ(git_in(wt, {"log", "-1", "--format=%an <%ae>"}), "qel-bootstrap <qel-bootstrap@localhost>");
}

TEST_F(Commit, SeveralFilesMakeOneCommit) {
    test::write_file(wt / "live_context.md", "ctx\n");
    test::write_file(wt / "memformat.xml", "<m/>\n");
    ASSERT_TRUE(commit_agent_payload_with_timeout("quarn", {"live_context.md", "memformat.xml"},
                                                  compose_commit_subject("migrate", "quarn", "live_context", "from migration"),
                                                  GIT_SETUP_TIMEOUT));
    // Two files make one payload commit: the worktree's first commit plus this one.
    EXPECT_EQ(commits(), 2);
    EXPECT_EQ(git_in(wt, {"show", "--name-only", "--format=", "HEAD"}), "live_context.md\nmemformat.xml");
    EXPECT_EQ(git_in(wt, {"log", "-1", "--format=%s"}), "migrate: quarn live_context" + DASH + "from migration");
}

TEST_F(Commit, ProjectScopeLeavesOutTheProjectTrailer) {
    test::write_file(wt / "f", "x\n");
    // With TrailerScope::Project the Machine trailer stays and no Project trailer appears anywhere
    // in the message.
    ASSERT_TRUE(commit_in_worktree(wt, {"f"}, "s", TrailerScope::Project, GIT_QUERY_TIMEOUT));
    const std::string message = git_in(wt, {"log", "-1", "--format=%B"});
    EXPECT_NE(message.find("\n\nMachine: "), std::string::npos);
    EXPECT_EQ(message.find("Project: "), std::string::npos);
}

// Unchanged files leave nothing to commit: the change is already recorded, which is success.
TEST_F(Commit, NothingToCommitIsSuccess) {
    test::write_file(wt / "live_context.md", "same\n");
    ASSERT_TRUE(commit_agent_payload("quarn", {"live_context.md"}, "first"));
    auto again = commit_agent_payload("quarn", {"live_context.md"}, "second");
    EXPECT_TRUE(again) << again.error().text();
    // The second call adds no commit, so the count stays at the first call's 2.
    EXPECT_EQ(commits(), 2);
}

TEST_F(Commit, MissingFileFailsBeforeAnyCommitWithOneLineText) {
    auto r = commit_agent_payload("quarn", {"absent.md"}, "s");
    ASSERT_FALSE(r);
    // A missing path is a GitFailed error whose text is one line naming the file, and the worktree
    // history still has only its first commit.
    EXPECT_EQ(r.error().kind, TrackedError::Kind::GitFailed);
    EXPECT_EQ(r.error().text().find('\n'), std::string::npos);
    EXPECT_NE(r.error().text().find("absent.md"), std::string::npos);
    EXPECT_EQ(commits(), 1);
}

TEST_F(Commit, FileNamesThatLookLikeOptionsAreFiles) {
    test::write_file(wt / "-A", "dash\n");
    test::write_file(wt / "other", "not staged\n");
    // Only "-A" is staged, so the name reaches git as a path and not as the add-everything option;
    // "other" stays out of the commit.
    ASSERT_TRUE(commit_agent_payload("quarn", {"-A"}, "dash file"));
    EXPECT_EQ(git_in(wt, {"show", "--name-only", "--format=", "HEAD"}), "-A");
}

// A git killed at its deadline may leave the index lock; an old one must not block every later
// commit, while a fresh one (a git still working) is left alone.
TEST_F(Commit, StaleIndexLockIsRemovedFreshOneKept) {
    // A worktree's .git is a file reading "gitdir: <path>", so the first 8 characters are dropped
    // and the path runs to the newline; the lock lives in the seed's worktrees folder.
    const std::string gitdir = test::read_file(wt / ".git").substr(8);
    const fs::path lock = fs::path(gitdir.substr(0, gitdir.find('\n'))) / "index.lock";
    EXPECT_EQ(lock.parent_path().parent_path(), test::as_text(tracked_root() / "seed" / "worktrees"));
    test::write_file(wt / "live_context.md", "v1\n");

    // A just-made lock counts as a git still working: the commit fails with one line of text and
    // the lock is left.
    test::write_file(lock, "");
    auto blocked = commit_agent_payload("quarn", {"live_context.md"}, "blocked");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text().find('\n'), std::string::npos);
    EXPECT_TRUE(fs::exists(lock));

    // Backdated 31 seconds, the same lock is old enough for the commit to remove it and succeed.
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(31));
    auto r = commit_agent_payload("quarn", {"live_context.md"}, "after stale lock");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(git_in(wt, {"log", "-1", "--format=%s"}), "after stale lock");
}

TEST_F(Commit, InvalidIdRunsNoGit) {
    // An id that would climb out of the agents folder is refused with InvalidId.
    auto r = commit_agent_payload("../etc", {"x"}, "s");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TrackedError::Kind::InvalidId);
}

}  // namespace
}  // namespace vyk
