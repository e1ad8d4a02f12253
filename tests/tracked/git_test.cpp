/*
 * Tests run_git_with_timeout and git_output_in against scripted fake gits on PATH and against the
 * real one. The runner sorts failures into SpawnFailed, NonZeroExit or TimedOut with one-line
 * texts, trims output, and feeds stdin only when given. Store runs get a scrubbed environment,
 * while git_output_in, which runs in a given folder, keeps the caller's. A deadline ends git
 * together with the children it started, and git_path_arg guards relative paths that begin with a
 * dash.
 */
#include "sys/spawn.h"
#include "tracked/git.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "support/git_helpers.h"
#include "support/support.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;
using test::FakeBin;

class GitRunner : public test::HomeTest {};

TEST_F(GitRunner, MissingGitIsSpawnFailed) {
    // No git can be found, so the run fails before it starts, and git_output_in fails too.
    FakeBin bin(tmp() / "empty-bin", /*only=*/true);
    auto r = run_git_with_timeout({"--version"}, std::nullopt, 500ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GitError::Kind::SpawnFailed);
    EXPECT_EQ(r.error().text(), "git: spawn failed (binary missing?)");
    EXPECT_FALSE(git_output_in(tmp(), {"--version"}));
}

TEST_F(GitRunner, NonZeroExitKeepsStderrAndFoldsItIntoOneLine) {
    FakeBin bin(tmp() / "bin");
    bin.script("git", "printf 'fatal: first\\nhint: second\\n' >&2\nexit 3\n");
    auto r = run_git_with_timeout({"status"}, std::nullopt, 2000ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GitError::Kind::NonZeroExit);
    // detail keeps stderr as written, while text() joins its lines with "; " after the kind.
    EXPECT_EQ(r.error().detail, "fatal: first\nhint: second\n");
    EXPECT_EQ(r.error().text(), "git: nonzero exit: fatal: first; hint: second");
}

TEST_F(GitRunner, OutputIsTrimmedAndRepaired) {
    FakeBin bin(tmp() / "bin");
    bin.script("git", "printf '  abc\\r\\n'\n");
    // The leading blanks and the trailing CR and LF are dropped.
    EXPECT_EQ(run_git_with_timeout({}, std::nullopt, 2000ms).value(), "abc");
    EXPECT_EQ(git_output_in(tmp(), {}).value(), "abc");

    bin.script("git", "printf 'a\\377b\\n'\n");
    // run_git_with_timeout repairs a byte that is not valid UTF-8, while git_output_in fails on
    // the same output.
    EXPECT_EQ(run_git_with_timeout({}, std::nullopt, 2000ms).value(), "a\xEF\xBF\xBD" "b");
    EXPECT_FALSE(git_output_in(tmp(), {}));

    bin.script("git", "exit 0\n");
    EXPECT_EQ(run_git_with_timeout({}, std::nullopt, 2000ms).value(), "");
    EXPECT_EQ(git_output_in(tmp(), {}).value(), "");
}

TEST_F(GitRunner, StdinIsAPipeOnlyWhenGiven) {
    FakeBin bin(tmp() / "bin");
    bin.script("git", "if [ -p /dev/stdin ]; then echo pipe; else echo none; fi\ncat\n");
    // An empty string still gives a pipe, which reads as end of input at once; std::nullopt gives
    // none.
    EXPECT_EQ(run_git_with_timeout({}, std::string(), 2000ms).value(), "pipe");
    EXPECT_EQ(run_git_with_timeout({}, std::string("fed"), 2000ms).value(), "pipe\nfed");
    EXPECT_EQ(run_git_with_timeout({}, std::nullopt, 2000ms).value(), "none");
}

TEST_F(GitRunner, ArgumentsPassAsTheyAre) {
    FakeBin bin(tmp() / "bin");
    bin.script("git", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    // Arguments reach git one by one with no shell between, so spaces and ';' stay inside their
    // argument.
    EXPECT_EQ(run_git_with_timeout({"-C", "a b", "x;y"}, std::nullopt, 2000ms).value(), "[-C][a b][x;y]");
    // git_output_in runs with -C, and a folder starting with '-' gets "./" so it is not read as an
    // option.
    EXPECT_EQ(git_output_in("-dir", {"log"}).value(), "[-C][./-dir][log]");
}

TEST_F(GitRunner, StoreRunsDropTheCallersGitEnvironment) {
    test::ScopedEnv dir("GIT_DIR", "/elsewhere/.git"), index("GIT_INDEX_FILE", "/elsewhere/index"),
        author("GIT_AUTHOR_NAME", "Someone"), lang("LANGUAGE", "de"), lc("LC_ALL", "de_DE.UTF-8"),
        global("GIT_CONFIG_GLOBAL", "/elsewhere/config");
    FakeBin bin(tmp() / "bin");
    bin.script("git", "env | sort\n");
    const std::string env = run_git_with_timeout({}, std::nullopt, 2000ms).value();
    // Store runs drop GIT_ variables and LANGUAGE, force LC_ALL=C, and point git away from global
    // and system config.
    EXPECT_EQ(env.find("GIT_DIR="), std::string::npos);
    EXPECT_EQ(env.find("GIT_INDEX_FILE="), std::string::npos);
    EXPECT_EQ(env.find("GIT_AUTHOR_NAME="), std::string::npos);
    EXPECT_EQ(env.find("LANGUAGE="), std::string::npos);
    EXPECT_NE(env.find("LC_ALL=C\n"), std::string::npos);
    EXPECT_NE(env.find("GIT_CONFIG_GLOBAL=/dev/null\n"), std::string::npos);
    EXPECT_NE(env.find("GIT_CONFIG_NOSYSTEM=1\n"), std::string::npos);

    // Queries of the user's own project keep the user's environment, in the C locale.
    const std::string user = git_output_in(tmp(), {}).value();
    EXPECT_NE(user.find("GIT_DIR=/elsewhere/.git"), std::string::npos);
    EXPECT_NE(user.find("LC_ALL=C\n"), std::string::npos);
}

// A git that hangs and leaves a child holding its pipes: the run ends near its deadline, and
// neither git nor its child survives.
TEST_F(GitRunner, DeadlineEndsGitAndItsChildren) {
    // The pid makes the marker unique to this test run, and as an extra sleep argument it adds
    // only a fraction of a second.
    const std::string marker = "0.00" + std::to_string(::getpid()) + "1";
    {  // the finder sees such a sleep while it runs
        // First proves pids_with_cmdline can see such a background sleep, so a later empty result
        // means the sleeps died and not that the finder missed them.
        auto started = run_process({"sh", "-c", "sleep 37 " + marker + " >/dev/null 2>&1 & echo $!"});
        ASSERT_TRUE(started);
        const int pid = std::stoi(started->std_out);
        EXPECT_TRUE(test::wait_for([&] { return test::pids_with_cmdline({"sleep", "37", marker}) == std::vector<int>{pid}; }));
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(test::wait_for([&] { return test::pids_with_cmdline({"sleep", "37", marker}).empty(); }));
    }
    FakeBin bin(tmp() / "bin");
    // The script leaves one sleep in the background holding its pipes and waits on another.
    bin.script("git", "sleep 37 " + marker + " &\nsleep 37 " + marker + "\n");
    const auto start = std::chrono::steady_clock::now();
    auto r = run_git_with_timeout({"status"}, std::nullopt, 500ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GitError::Kind::TimedOut);
    EXPECT_EQ(r.error().text(), "git: timed out");
    EXPECT_LT(elapsed, 20s);  // the sleeps it started would take 37 s
    const bool gone = test::wait_for([&] { return test::pids_with_cmdline({"sleep", "37", marker}).empty(); }, 30s);
    // Leftovers are killed so a failing run does not leave sleeps behind for other tests.
    for (int pid : test::pids_with_cmdline({"sleep", "37", marker})) ::kill(pid, SIGKILL);
    EXPECT_TRUE(gone);

    // git_output_in on the same hanging script also fails and leaves no sleep.
    EXPECT_FALSE(git_output_in(tmp(), {"status"}));
    EXPECT_TRUE(test::wait_for([&] { return test::pids_with_cmdline({"sleep", "37", marker}).empty(); }, 30s));
    for (int pid : test::pids_with_cmdline({"sleep", "37", marker})) ::kill(pid, SIGKILL);
}

TEST_F(GitRunner, RealGitOutsideARepository) {
    EXPECT_FALSE(git_output_in(tmp(), {"rev-parse", "HEAD"}));
    // Real git outside a repository exits nonzero, and its message is kept in the text.
    auto r = run_git_with_timeout({"-C", tmp().string(), "rev-parse", "HEAD"}, std::nullopt, 2000ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GitError::Kind::NonZeroExit);
    EXPECT_NE(r.error().text().find("not a git repository"), std::string::npos);
}

TEST(GitPathArg, RelativeDashPathsGetDotSlash) {
    // Only relative paths with a leading '-' change; a dash later in the path or an absolute path
    // stays as it is.
    EXPECT_EQ(git_path_arg("-x"), "./-x");
    EXPECT_EQ(git_path_arg("--output=/x"), "./--output=/x");
    EXPECT_EQ(git_path_arg("a/-x"), "a/-x");
    EXPECT_EQ(git_path_arg("/tmp/-x"), "/tmp/-x");
    EXPECT_EQ(git_path_arg("live_context.md"), "live_context.md");
}

}  // namespace
}  // namespace vyk
