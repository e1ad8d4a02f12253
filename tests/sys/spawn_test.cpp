/*
 * Runs real children, mostly through /bin/sh, and checks what the spawn helpers report: captured
 * output on both streams, exit codes (death by signal included), stdin feeding, the descriptors
 * and signal dispositions a child starts with, working directory, environment building, deadlines,
 * the stop flag, and the tied and detached start paths. Several tests change state of this test
 * process itself (an inheritable descriptor, SIGUSR1 ignored, environment variables) and restore
 * it after the run. open_fd_count is taken before and after a spawn to show that no pipe is left
 * open, including when the exec fails. Deadline tests pass test::note_load_miss the runs where the
 * shell had not yet set up what is tried.
 */
#include "sys/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/load_miss.h"
#include "support/process_helpers.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::pid_running;

// Options pass through unchanged, so each RunOptions field can be tried with a one-line script.
Result<RunOutcome> sh(const std::string& script, RunOptions o = {}) {
    return run_process({"/bin/sh", "-c", script}, o);
}

// The iterator's own descriptor on /proc/self/fd is among those listed, but it is counted on every
// call, so a before and after comparison still holds.
size_t open_fd_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Both sizes are far beyond a Linux pipe's default 64 KiB buffer, so the child blocks unless both
// pipes are read while it runs.
TEST(Spawn, CapturesLargeOutputOnBothStreams) {
    // stderr is filled first: a reader that drained stdout alone would deadlock here.
    auto r = sh("head -c 700000 /dev/zero | tr '\\0' e >&2; head -c 600000 /dev/zero | tr '\\0' o; exit 3");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->std_out, std::string(600000, 'o'));
    EXPECT_EQ(r->std_err, std::string(700000, 'e'));
}

// A script and the exit_code it must map to.
struct ExitCase {
    const char* script;
    int code;
};
// This text is also the test name (see the lambda below), so no two cases may share a code: gtest
// rejects duplicate parameter names.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << "code" << c.code; }
class SpawnExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(SpawnExit, MapsStatus) {
    auto r = sh(GetParam().script);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, GetParam().code);
}

// A shell that kills itself dies by the signal; the expected code is 128 plus its number, so
// SIGKILL maps to 137 and SIGTERM to 143.
INSTANTIATE_TEST_SUITE_P(Codes, SpawnExit,
                         ::testing::Values(ExitCase{"exit 0", 0}, ExitCase{"exit 3", 3}, ExitCase{"exit 255", 255},
                                           ExitCase{"kill -9 $$", 128 + 9}, ExitCase{"kill -15 $$", 128 + 15}),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST(Spawn, StdinIsAtEndUnlessFed) {
    // With nothing fed, cat must see end of input at once; otherwise it would wait for ever and
    // "done" would never be printed.
    auto none = sh("cat; echo done");
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->std_out, "done\n");

    RunOptions o;
    // One MiB plus a marker is more than a pipe holds, so writing the input has to go on while the
    // output is being read.
    o.stdin_bytes = std::string(1 << 20, 'x') + "end";
    auto fed = run_process({"cat"}, o);
    ASSERT_TRUE(fed) << fed.error();
    EXPECT_EQ(fed->std_out, *o.stdin_bytes);

    // A child that never reads its input must not take us down with SIGPIPE.
    auto refused = sh("exec 0<&-; echo ok", o);
    // The child closes stdin before reading, so writes to it find no reader; the run must still
    // return the child's own outcome.
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->std_out, "ok\n");
    EXPECT_EQ(refused->exit_code, 0);
}

TEST(Spawn, ChildInheritsNoDescriptorAndDefaultSignals) {
    // A descriptor deliberately left inheritable, and an ignored signal: neither may reach the child.
    const int src = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 leaves the new descriptor without close-on-exec and src is closed, so 57 is the only
    // inheritable extra descriptor.
    const int leak = ::dup2(src, 57);
    ::close(src);
    ASSERT_EQ(leak, 57);
    ::fcntl(leak, F_SETFD, 0);
    // An ignored disposition survives exec, so the child would inherit SIGUSR1 as ignored unless
    // the spawn resets it.
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ign, &old);

    // ls lists the shell's descriptors, not its own, so a clean start shows exactly 0, 1 and 2.
    auto r = sh("ls /proc/$$/fd; grep SigIgn /proc/$$/status");
    ::sigaction(SIGUSR1, &old, nullptr);
    ::close(leak);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->std_out.substr(0, r->std_out.find("SigIgn:")), "0\n1\n2\n");
    const std::string ign_mask = r->std_out.substr(r->std_out.find("SigIgn:"));
    // Skipping 8 characters passes "SigIgn:" and the tab after it; the rest is a hex mask where
    // bit N-1 stands for signal N.
    const unsigned long long mask = std::stoull(ign_mask.substr(8), nullptr, 16);
    EXPECT_EQ(mask & (1ULL << (SIGUSR1 - 1)), 0u) << ign_mask;
}

// The failure must come back as an error naming the path, with the pipes made for the child closed
// again.
TEST(Spawn, ExecFailureIsAnErrorAndLeaksNothing) {
    const size_t before = open_fd_count();
    auto r = run_process({"/nonexistent/program", "x"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("/nonexistent/program"), std::string::npos) << r.error();
    EXPECT_EQ(open_fd_count(), before);

    // An empty argv, a name not found on PATH and a missing cwd are all errors, not outcomes with
    // an exit code.
    EXPECT_FALSE(run_process({}));
    EXPECT_FALSE(run_process({"no-such-program-on-the-path-xyz"}));
    RunOptions bad_dir;
    bad_dir.cwd = "/nonexistent/dir";
    EXPECT_FALSE(run_process({"/bin/true"}, bad_dir));
}

TEST(Spawn, LooksUpPathAndHonoursCwd) {
    test::TempDir dir;
    RunOptions o;
    o.cwd = dir.path().string();
    // "sh" has no slash, so it can only be found through PATH.
    auto r = run_process({"sh", "-c", "pwd"}, o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->std_out, dir.path().string() + "\n");
}

// A child started to die with its caller is otherwise started like any other.
TEST(SpawnTied, StartsLikeASpawnedChildInItsOwnGroup) {
    // die_with_parent takes its own start path; this checks the same things as the ordinary path,
    // plus that the child leads its own process group.
    RunOptions o;
    o.die_with_parent = true;
    test::TempDir dir;
    o.cwd = dir.path().string();
    o.stdin_bytes = "fed";
    o.set = {{"TIED_MARK", "1"}};
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ign, &old);
    const size_t before = open_fd_count();
    auto r = run_process({"sh", "-c",
                          "ls /proc/$$/fd; grep SigIgn /proc/$$/status; pwd; cat; echo; echo $TIED_MARK; "
                          "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo own-group"},
                         o);
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(r) << r.error();
    const std::string out = r->std_out;
    EXPECT_EQ(out.substr(0, out.find("SigIgn:")), "0\n1\n2\n");
    const unsigned long long mask = std::stoull(out.substr(out.find("SigIgn:") + 8), nullptr, 16);
    EXPECT_EQ(mask & (1ULL << (SIGUSR1 - 1)), 0u);
    // Field 5 of /proc/<pid>/stat is the process group, so own-group shows the shell leads its
    // group; "fed" has no newline, hence the bare echo after cat.
    EXPECT_NE(out.find("\n" + dir.path().string() + "\nfed\n1\nown-group\n"), std::string::npos) << out;
    EXPECT_EQ(open_fd_count(), before);

    // The tied path must report a missing program as an error carrying the system's text for
    // ENOENT.
    auto missing = run_process({"no-such-program-on-the-path-xyz"}, o);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
    o.cwd = "/nonexistent/dir";
    EXPECT_FALSE(run_process({"/bin/true"}, o));
    EXPECT_EQ(open_fd_count(), before);
}

TEST(SpawnTied, TheChildDiesWithItsCaller) {
    test::TempDir dir;
    const fs::path pid_file = dir.path() / "pid";
    // The forked caller blocks in run_process on sleep 30 until this test kills it.
    const pid_t caller = ::fork();
    if (caller == 0) {
        RunOptions o;
        o.die_with_parent = true;
        (void)run_process({"/bin/sh", "-c", "echo $$ > " + pid_file.string() + "; exec sleep 30"}, o);
        ::_exit(0);
    }
    // The shell creates the file before writing to it, so an empty file does not yet hold the pid.
    ASSERT_TRUE(test::wait_for([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
    const pid_t child = std::stoi(test::read_file(pid_file));
    ASSERT_TRUE(pid_running(child));
    ::kill(caller, SIGKILL);  // the process this test forked
    ::waitpid(caller, nullptr, 0);
    EXPECT_TRUE(test::wait_for([&] { return !pid_running(child); }, 30s));
}

TEST(SpawnTied, ProgramOnPathFindsExecutablesOnly) {
    // Bare names are searched on PATH; a path with a slash is taken as given. Only executable
    // regular files count, and the empty name is refused.
    EXPECT_TRUE(program_on_path("sh"));
    EXPECT_TRUE(program_on_path("/bin/sh"));
    EXPECT_FALSE(program_on_path("no-such-program-on-the-path-xyz"));
    EXPECT_FALSE(program_on_path("/etc/passwd"));  // not executable
    EXPECT_FALSE(program_on_path("/bin"));         // a directory
    EXPECT_FALSE(program_on_path(""));
}

TEST(SpawnEnv, ListReplacesWholeAndDropsCorruptEntries) {
    // The variable is set in this process, so it shows whether the child got the inherited
    // environment.
    test::ScopedEnv leak("VYK_TEST_LEAK", "1");
    const EnvList env{{"A", "1"}, {"", "empty"}, {"B=C", "x"}, {std::string("N\0UL", 4), "y"},
                      {"V", std::string("a\0b", 3)}, {"B", "two words"}};
    // Entries with an empty name, a name holding '=' or NUL, or a value holding NUL are dropped;
    // the rest keep their order.
    EXPECT_EQ(build_env_block(env), (std::vector<std::string>{"A=1", "B=two words"}));
    EXPECT_TRUE(build_env_block({}).empty());

    // /usr/bin/env prints exactly its environment, so the set variable must not appear: a list
    // replaces the whole environment.
    auto r = spawn_capture_no_inherit("/usr/bin/env", {}, env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->std_out, "A=1\nB=two words\n");
    EXPECT_EQ(r->exit_code, 0);

    // An empty list means the child inherits this process's environment.
    auto inherit = spawn_capture_no_inherit("/bin/sh", {"-c", "echo \"$VYK_TEST_LEAK\""}, {});
    ASSERT_TRUE(inherit) << inherit.error();
    EXPECT_EQ(inherit->std_out, "1\n");
}

TEST(SpawnEnv, SetAndUnsetApplyOnTopOfTheInheritedEnvironment) {
    test::ScopedEnv keep("VYK_TEST_KEEP", "k");
    test::ScopedEnv drop("VYK_TEST_DROP", "d");
    RunOptions o;
    o.unset = {"VYK_TEST_DROP"};
    o.set = {{"VYK_TEST_NEW", "n"}, {"VYK_TEST_KEEP", "changed"}};
    // ${VAR-unset} prints "unset" only when the variable is absent, which tells an unset from an
    // empty one.
    auto r = sh("echo \"$VYK_TEST_KEEP/${VYK_TEST_DROP-unset}/$VYK_TEST_NEW\"", o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->std_out, "changed/unset/n\n");

    const EnvList cur = current_environment();
    const EnvList changed = with_env(cur, "VYK_TEST_KEEP", "x");
    // with_env replaces an existing name: the size stays the same and the test expects the new
    // pair at the back.
    EXPECT_EQ(changed.size(), cur.size());
    EXPECT_EQ(changed.back(), (std::pair<std::string, std::string>{"VYK_TEST_KEEP", "x"}));
}

// The deadlines below leave the shell time to set up what is tried; a shell still setting up when
// its deadline came (a loaded machine) is a miss by load, not a fault of the deadline.
void note_setup_missed(const RunOutcome& r, const std::string& mark) {
    // The mark is printed once the shell is set up; if it is missing, the deadline came first.
    if (r.std_out.find(mark) == std::string::npos) test::note_load_miss("the shell was not set up by its deadline");
}

TEST(SpawnDeadline, KillsTheWholeGroup) {
    RunOptions o;
    o.timeout = 1s;
    // The background sleep is in the shell's group; its pid is echoed, then the shell waits.
    auto r = sh("sleep 30 & echo $!; wait", o);
    ASSERT_TRUE(r) << r.error();
    note_setup_missed(*r, "\n");
    EXPECT_TRUE(r->timed_out);
    // 128 + SIGTERM shows SIGTERM ended the shell; the grandchild must also end, since the whole
    // group is signalled.
    EXPECT_EQ(r->exit_code, 128 + SIGTERM);
    ASSERT_NE(r->std_out, "");
    const pid_t grandchild = std::stoi(r->std_out);
    EXPECT_TRUE(test::wait_for([&] { return !pid_running(grandchild); }));
}

TEST(SpawnDeadline, FollowsUpWithSigkill) {
    RunOptions o;
    o.timeout = 1s;
    // The shell ignores SIGTERM, so only a follow-up SIGKILL can end it: 128 + 9 = 137.
    auto r = sh("trap '' TERM; echo ready; sleep 30", o);
    ASSERT_TRUE(r) << r.error();
    note_setup_missed(*r, "ready\n");
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_code, 128 + SIGKILL);
}

TEST(SpawnDeadline, GrandchildHoldingThePipesCannotHoldTheCaller) {
    // The grandchild leaves the group and keeps stdout open; we stop draining 2 s after the exit.
    // The parent ends once the grandchild has written its pid (at most 30 s).
    test::TempDir dir;
    const std::string told = (dir.path() / "told").string();
    // The loop polls at most 3000 times at 0.01 s, which is 30 s, for the file the grandchild
    // creates.
    auto r = sh("setsid sh -c 'echo $$; : > " + told + "; exec sleep 30' & i=0; while [ ! -e " + told +
                " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; echo parent-done");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 0);
    // The first line the grandchild echoes is its pid, so the output must begin with a digit.
    ASSERT_TRUE(r->std_out.find_first_of("0123456789") == 0) << r->std_out;
    const pid_t grandchild = std::stoi(r->std_out);
    EXPECT_NE(r->std_out.find("parent-done\n"), std::string::npos);
    // setsid put the grandchild outside the group, so it is still running; kill_started ends it.
    EXPECT_TRUE(pid_running(grandchild));
    test::kill_started(grandchild);
}

TEST(SpawnStop, RaisedFlagEndsTheGroupWithSigtermAndLetsItCleanUp) {
    test::TempDir dir;
    const fs::path mark = dir.path() / "started";
    // The stop option points at a volatile sig_atomic_t, which the raiser thread sets while
    // run_process is running.
    volatile std::sig_atomic_t stop = 0;
    std::thread raiser([&] {
        test::wait_for([&] { return fs::exists(mark); });
        stop = 1;
    });
    RunOptions o;
    o.stop = &stop;
    // The mark is written under a temporary name and then renamed, so once it exists it holds the
    // whole pid.
    auto r = sh("trap 'echo cleaned; exit 5' TERM; sleep 30 & echo $! > " + mark.string() + ".tmp; mv " +
                    mark.string() + ".tmp " + mark.string() + "; wait",
                o);
    raiser.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->stopped);
    EXPECT_FALSE(r->timed_out);
    // Exit code 5 comes from the TERM trap, so the child got SIGTERM and ran its cleanup; SIGKILL
    // would have left no chance to do so.
    EXPECT_EQ(r->exit_code, 5);
    EXPECT_EQ(r->std_out, "cleaned\n");
    const pid_t grandchild = std::stoi(test::read_file(mark));
    EXPECT_TRUE(test::wait_for([&] { return !pid_running(grandchild); }));
}

TEST(SpawnDetached, OutlivesTheCallersProcessGroup) {
    test::TempDir dir;
    const fs::path mark = dir.path() / "env";
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        ::setpgid(0, 0);
        auto pid = spawn_detached_no_inherit("/bin/sh", {"-c", "env > " + mark.string() + "; exec sleep 30"},
                                             {{"ONLY", "this"}});
        // -1 tells the parent the spawn failed; the assert below needs a real pid, greater than 1.
        const int32_t v = pid ? static_cast<int32_t>(*pid) : -1;
        [[maybe_unused]] ssize_t w = ::write(p[1], &v, sizeof v);
        // The caller stays alive until its whole group is killed, so the detached child must
        // outlive that group.
        for (;;) ::pause();
    }
    ::close(p[1]);
    int32_t detached = 0;
    ASSERT_EQ(::read(p[0], &detached, sizeof detached), static_cast<ssize_t>(sizeof detached));
    ::close(p[0]);
    ::kill(-caller, SIGKILL);
    ::waitpid(caller, nullptr, 0);
    ASSERT_GT(detached, 1);

    EXPECT_TRUE(test::wait_for([&] { return test::read_file(mark).find("ONLY=this") != std::string::npos; }));
    EXPECT_TRUE(pid_running(detached));
    // The detached child leads its own session, and its environment holds only the given list: no
    // HOME.
    EXPECT_EQ(::getsid(detached), detached);
    EXPECT_EQ(test::read_file(mark).find("HOME="), std::string::npos);
    test::kill_started(detached);
}

TEST(SpawnDetached, ExecFailureIsReported) {
    auto r = spawn_detached_no_inherit("/nonexistent/program", {}, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace vyk
