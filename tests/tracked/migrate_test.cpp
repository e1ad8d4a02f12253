/*
 * Tests migrate_legacy, which moves each agent's flat files in the tracked root into its own
 * worktree and commits them there, and ensure_seed, which runs it. <name>.log becomes daemon.log,
 * <name>.md becomes live_context.md and <name>-memformat.xml becomes memformat.xml, all committed
 * together as one migrate commit per agent. The count returned and the stderr summary cover only
 * agents whose commit went through. Symlinks other than dangling ones, non-regular files, and
 * failures to make a worktree or commit are each warned about on one line.
 */
#include "tracked/tracked.h"
#include "tracked/migrate.h"

#include <unistd.h>

#include "perch/paths.h"
#include "support/git_helpers.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::git_in;
using test::read_file;
using test::write_file;

using test::DASH;

class Migrate : public test::HomeTest {
protected:
    // The migration's commits stamp the project it runs in: a git project of the test's own.
    Migrate() : old_cwd_(fs::current_path()) {
        test::make_repo(tmp() / "proj");
        fs::current_path(tmp() / "proj");
    }
    // The working folder is restored so later tests start where they did.
    ~Migrate() override { fs::current_path(old_cwd_); }
    fs::path root() { return tracked_root(); }
    fs::path agent(const std::string& id) { return root() / "agents" / id; }
    std::string last_subject(const std::string& id) { return git_in(agent(id), {"log", "-1", "--format=%s"}); }

private:
    fs::path old_cwd_;
};

TEST_F(Migrate, NoFlatFilesDoesNothing) {
    ASSERT_TRUE(ensure_seed());
    // A second call on an existing seed finds no flat files and makes no agents folder.
    ASSERT_TRUE(ensure_seed());
    EXPECT_FALSE(fs::exists(root() / "agents"));
    testing::internal::CaptureStderr();
    // With nothing to move it prints nothing, not even a zero summary, and returns 0.
    auto n = migrate_legacy(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
}

TEST_F(Migrate, FlatFilesMoveIntoTheWorktreeOnColdSeed) {
    write_file(root() / "quarn.log", "daemon log line\n");
    write_file(root() / "quarn.md", "# live context\n");
    write_file(root() / "quarn-memformat.xml", "<memformat/>\n");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure_seed());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "migrated 1 agents to forked layout\n");
    EXPECT_EQ(read_file(agent("quarn") / "daemon.log"), "daemon log line\n");
    EXPECT_EQ(read_file(agent("quarn") / "live_context.md"), "# live context\n");
    EXPECT_EQ(read_file(agent("quarn") / "memformat.xml"), "<memformat/>\n");
    for (const char* f : {"quarn.log", "quarn.md", "quarn-memformat.xml"}) EXPECT_FALSE(fs::exists(root() / f)) << f;
    // On a seed made just now the subject is the plain import text.
    EXPECT_EQ(last_subject("quarn"), "migrate: quarn" + DASH + "import legacy flat layout");
    // All three files land in the one commit.
    EXPECT_EQ(git_in(agent("quarn"), {"show", "--name-only", "--format=", "HEAD"}),
              "daemon.log\nlive_context.md\nmemformat.xml");
}

TEST_F(Migrate, LaterFlatFileIsOrphanRecovery) {
    ASSERT_TRUE(ensure_seed());
    write_file(root() / "pravel.log", "post-handoff log\n");
    // A flat file found when the seed already exists is migrated the same way, but its subject
    // marks it as orphan recovery.
    ASSERT_TRUE(ensure_seed());
    EXPECT_EQ(read_file(agent("pravel") / "daemon.log"), "post-handoff log\n");
    EXPECT_FALSE(fs::exists(root() / "pravel.log"));
    EXPECT_EQ(last_subject("pravel"), "migrate: pravel" + DASH + "import legacy flat layout (orphan recovery)");
}

TEST_F(Migrate, AgentsMigrateIndependently) {
    write_file(root() / "quarn.log", "q log\n");
    write_file(root() / "quarn.md", "q ctx\n");
    write_file(root() / "pravel.log", "p log\n");
    write_file(root() / "pravel-memformat.xml", "<p/>\n");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure_seed());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "migrated 2 agents to forked layout\n");
    EXPECT_EQ(read_file(agent("quarn") / "daemon.log"), "q log\n");
    // Only the files an agent has are moved; no empty memformat.xml or live_context.md appears.
    EXPECT_FALSE(fs::exists(agent("quarn") / "memformat.xml"));
    EXPECT_EQ(read_file(agent("pravel") / "memformat.xml"), "<p/>\n");
    EXPECT_FALSE(fs::exists(agent("pravel") / "live_context.md"));
    EXPECT_NE(last_subject("quarn").find("quarn"), std::string::npos);
    EXPECT_NE(last_subject("pravel").find("pravel"), std::string::npos);
    // Nothing is left to move, so a second pass counts 0.
    EXPECT_EQ(migrate_legacy(true).value(), 0u);
}

TEST_F(Migrate, NamesThatAreNotAgentFilesStay) {
    write_file(root() / "foo bar.log", "x\n");
    write_file(root() / "seed.log", "x\n");
    write_file(root() / "agents.md", "x\n");
    write_file(root() / "projects-memformat.xml", "x\n");
    write_file(root() / "quarn.LOG", "x\n");
    write_file(root() / ".log", "x\n");
    write_file(root() / ".git" / "config", "[core]\n");
    write_file(root() / "only.md", "only context\n");
    ASSERT_TRUE(ensure_seed());
    // None of these names an agent: a stem with a space, the names seed, agents and projects, an
    // upper-case suffix, or an empty stem. The content of .git is left as it was.
    for (const char* f : {"foo bar.log", "seed.log", "agents.md", "projects-memformat.xml", "quarn.LOG", ".log"})
        EXPECT_TRUE(fs::exists(root() / f)) << f;
    EXPECT_EQ(read_file(root() / ".git" / "config"), "[core]\n");
    std::vector<std::string> agents;
    for (const auto& e : fs::directory_iterator(root() / "agents")) agents.push_back(e.path().filename().string());
    // Only "only" becomes an agent, and a lone .md gives just live_context.md.
    EXPECT_EQ(agents, std::vector<std::string>{"only"});
    EXPECT_EQ(read_file(agent("only") / "live_context.md"), "only context\n");
    EXPECT_FALSE(fs::exists(agent("only") / "daemon.log"));
}

TEST_F(Migrate, MemformatSuffixWinsOverShorterOnes) {
    write_file(root() / "quarn-memformat.xml", "<m/>\n");
    ASSERT_TRUE(ensure_seed());
    EXPECT_EQ(read_file(agent("quarn") / "memformat.xml"), "<m/>\n");
    // The longer suffix is matched first, so the agent is quarn and not quarn-memformat.
    EXPECT_FALSE(fs::exists(root() / "agents" / "quarn-memformat"));
}

TEST_F(Migrate, SymlinksAndDirectoriesAreSkippedWithWarnings) {
    ASSERT_TRUE(ensure_seed());
    fs::create_symlink(root() / "nowhere", root() / "ghost.log");  // dangling: passed over silently
    write_file(tmp() / "target.txt", "t\n");
    fs::create_symlink(tmp() / "target.txt", root() / "linked.log");
    fs::create_directories(root() / "dir.md");  // a directory is never listed as a flat file
    write_file(root() / "mixed.md", "ctx\n");
    fs::create_directories(root() / "mixed.log");
    testing::internal::CaptureStderr();
    // Only mixed counts: its .md moves even though its .log is a directory, which is warned about.
    EXPECT_EQ(migrate_legacy(true).value(), 1u);
    const std::string err = testing::internal::GetCapturedStderr();
    // Both warnings come before the summary line, each naming the full path.
    EXPECT_EQ(err, "WARNING: skipping symlinked legacy file " + test::as_text(root() / "linked.log").string() + "\n" +
                       "WARNING: skipping non-regular legacy file " + test::as_text(root() / "mixed.log").string() + "\n" +
                       "migrated 1 agents to forked layout\n");
    EXPECT_FALSE(fs::exists(root() / "agents" / "ghost"));
    EXPECT_FALSE(fs::exists(root() / "agents" / "linked"));
    // The symlink itself stays where it was.
    EXPECT_TRUE(fs::is_symlink(root() / "linked.log"));
    EXPECT_EQ(read_file(agent("mixed") / "live_context.md"), "ctx\n");
}

TEST_F(Migrate, WorktreeFailureKeepsFlatFiles) {
    ASSERT_TRUE(ensure_seed());
    // A file where the agents folder belongs makes the worktree impossible to create.
    write_file(root() / "agents", "a file where the directory belongs\n");
    write_file(root() / "quarn.log", "q\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(migrate_legacy(true).value(), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    // The warning starts with the agent's name and ends with a skip note; with nothing migrated
    // there is no summary, and the flat file stays.
    EXPECT_EQ(err.rfind("WARNING: cannot create worktree for quarn: ", 0), 0u) << err;
    EXPECT_NE(err.find(" (skipping migration for this agent)\n"), std::string::npos);
    EXPECT_EQ(err.find("migrated"), std::string::npos);
    EXPECT_EQ(read_file(root() / "quarn.log"), "q\n");
}

TEST_F(Migrate, CommitFailureWarnsAndCountsNothing) {
    // A fresh index lock makes every add of the worktree fail.
    ASSERT_TRUE(ensure_agent_worktree("quarn"));
    write_file(root() / "quarn.md", "ctx\n");
    write_file(root() / "seed" / "worktrees" / "quarn" / "index.lock", "");
    testing::internal::CaptureStderr();
    // The lock sits in quarn's worktree entry in the seed, so staging fails after the files have
    // moved.
    EXPECT_EQ(migrate_legacy(false).value(), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("WARNING: migration commit failed for quarn: git failed: ", 0), 0u) << err;
    EXPECT_NE(err.find(" (files moved on disk but not committed)\n"), std::string::npos);
    // The failure gives one warning line only, with no summary, yet the file has already moved
    // into the worktree.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(read_file(agent("quarn") / "live_context.md"), "ctx\n");
    EXPECT_FALSE(fs::exists(root() / "quarn.md"));
}

}  // namespace
}  // namespace vyk
