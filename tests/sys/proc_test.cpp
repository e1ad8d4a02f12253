/*
 * Tests the process helpers: pid guards that refuse values naming no single process, liveness and
 * kill checks on children started here, text identities that pin one process by boot, pid and
 * start time, the walk up a process table to a host ancestor, parsing of stat lines, and ending
 * detached sessions. Every child a test starts is reaped or killed before the test ends, so no
 * process outlives it. Checks that follow a kill poll with test::wait_for, because a signal takes
 * effect some time after kill returns.
 */
#include "sys/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "support/case_name.h"
#include "support/proc_helpers.h"
#include "sys/spawn.h"
#include "support/support.h"

namespace vyk {
namespace {

// ---- The pid guard ---------------------------------------------------------------------------

struct GuardCase {
    // Held as 64 bits so values beyond a 32-bit pid_t can be passed. Narrowed to 32 bits,
    // 4294967295 becomes -1 and 2147483648 becomes the most negative int.
    int64_t pid;
    // usable is the expected result of guard_pid, and killable that of guard_kill_pid.
    bool usable, killable;
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << "pid " << c.pid; }

class PidGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(PidGuard, RefusesPidsThatNameNoSingleProcess) {
    const GuardCase c = GetParam();
    // guard_kill_pid is the stricter of the two: pid 1 passes guard_pid but not guard_kill_pid.
    EXPECT_EQ(guard_pid(c.pid).has_value(), c.usable);
    EXPECT_EQ(guard_kill_pid(c.pid).has_value(), c.killable);
    // A refused pid must also read as dead. To kill(2), 0 names the caller's process group and -1
    // names every process it may signal, so neither names a single process.
    if (!c.usable) {
        EXPECT_FALSE(is_process_alive(c.pid));
    }
}

// 0, -1 and the two values that wrap when narrowed are refused by both guards. Pid 1 may be looked
// at but not killed. 2 and 2147483647, the largest positive 32-bit value, pass both.
INSTANTIATE_TEST_SUITE_P(Cases, PidGuard,
                         ::testing::Values(GuardCase{0, false, false}, GuardCase{-1, false, false},
                                           GuardCase{4294967295LL, false, false}, GuardCase{2147483648LL, false, false},
                                           GuardCase{1, true, false}, GuardCase{2, true, true},
                                           GuardCase{2147483647LL, true, true}));

TEST(PidGuardSelf, OwnPidIsAliveButNeverKilled) {
    // The test's own pid passes guard_pid but not guard_kill_pid. kill_pid therefore reports
    // false, and kill_pid_quiet leaves the process running, which the last check shows.
    EXPECT_TRUE(guard_pid(::getpid()));
    EXPECT_FALSE(guard_kill_pid(::getpid()));
    EXPECT_TRUE(is_process_alive(::getpid()));
    EXPECT_FALSE(kill_pid(::getpid()));  // still here to check it
    kill_pid_quiet(::getpid());
    EXPECT_TRUE(is_process_alive(::getpid()));
}

// ---- Liveness and termination of a child we start --------------------------------------------

TEST(Liveness, KillSignalsAChildAndItsZombieCountsAsDead) {
    test::SleepChild child;
    // A pid of zero or less means no child started, and the assert stops the test before anything
    // is signalled with it.
    ASSERT_GT(child.pid(), 0);
    EXPECT_TRUE(is_process_alive(child.pid()));
    EXPECT_TRUE(kill_pid(child.pid()));
    // Not reaped yet: the child lingers as a zombie, which is dead all the same.
    EXPECT_TRUE(test::wait_for([&] { return !is_process_alive(child.pid()); }));
    // reap gives the wait status as an optional. A termination by SIGKILL shows that kill_pid sent
    // the uncatchable signal.
    const auto status = child.reap();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(Liveness, QuietKillEndsAChildToo) {
    test::SleepChild child;
    ASSERT_GT(child.pid(), 0);
    kill_pid_quiet(child.pid());
    const auto status = child.reap();
    ASSERT_TRUE(status);
    // Only checks that a signal ended the child, not which signal.
    EXPECT_TRUE(WIFSIGNALED(*status));
}

// ---- Process identity --------------------------------------------------------------------------

// A forked child names itself anew (not its parent's cached identity), and its identity holds
// while it lives, not once it is a zombie or reaped.
TEST(ProcessIdentity, NamesEachProcessWhileItLivesAndNoLonger) {
    const std::string own = own_process_identity();
    // Asked twice to show that the identity stays the same within one process.
    EXPECT_EQ(own_process_identity(), own);
    EXPECT_TRUE(process_identity_alive(own));
    // The pipe carries the child's identity to the parent. The parent closes its write end so that
    // read sees end of file once the child closes its own.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t child = ::fork();
    // The child writes its identity, then pauses until it is killed. _exit skips exit handlers and
    // test teardown in the forked copy.
    if (child == 0) {
        const std::string mine = own_process_identity();
        (void)!::write(p[1], mine.data(), mine.size());
        ::close(p[1]);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(p[1]);
    std::string theirs;
    char buf[256];
    // Reads until end of file, so the whole identity is gathered even if it arrives in several
    // pieces.
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) theirs.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    EXPECT_NE(theirs, own);
    // The pid sits between two colons, as in boot:1234:ticks, so ":1234:" must appear for child
    // 1234.
    EXPECT_NE(theirs.find(":" + std::to_string(child) + ":"), std::string::npos) << theirs;
    EXPECT_TRUE(process_identity_alive(theirs));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // Between the kill and waitpid the child is a zombie, and its identity must already read as
    // dead. The check polls because SIGKILL is delivered asynchronously.
    EXPECT_TRUE(test::wait_for([&] { return !process_identity_alive(theirs); })) << "a zombie counts as alive";
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The identity still reads as dead once the child is reaped.
    EXPECT_FALSE(process_identity_alive(theirs));
}

// Texts that name no live process: not an identity, another boot, the start time of another
// process at our pid (a pid used again), a dead pid.
TEST(ProcessIdentity, ATextThatNamesNoLiveProcessIsDead) {
    const std::string own = own_process_identity();
    // An identity holds at least two colons: the boot part comes before the first, the start ticks
    // after the last, and the pid in between.
    const size_t first = own.find(':'), last = own.rfind(':');
    ASSERT_NE(first, last) << own;
    const std::string boot = own.substr(0, first), ticks = own.substr(last + 1);
    // Killed and reaped before the loop, so this pid no longer names the child.
    test::SleepChild gone;
    ASSERT_GT(gone.pid(), 0);
    kill_pid_quiet(gone.pid());
    ASSERT_TRUE(gone.reap());
    // Besides the cases named above, these are rejected: text added after a whole identity (own +
    // "x", own + ":1"), a pid of -1 or 0, and our own pid with ticks one higher, which stands for
    // a later process reusing the pid.
    for (const std::string& text :
         {std::string(), std::string("garbage"), boot, boot + ":" + std::to_string(::getpid()),
          "00000000-0000-0000-0000-000000000000:" + std::to_string(::getpid()) + ":" + ticks,
          boot + ":" + std::to_string(::getpid()) + ":" + std::to_string(std::stoull(ticks) + 1),
          boot + ":" + std::to_string(gone.pid()) + ":" + ticks, own + "x", own + ":1", boot + ":-1:" + ticks,
          boot + ":0:" + ticks})
        EXPECT_FALSE(process_identity_alive(text)) << text;
}

// ---- Host ancestry ---------------------------------------------------------------------------

// The texts are strings, not pointers: GoogleTest prints a pointer's address into the test name.
class HostName : public ::testing::TestWithParam<std::pair<std::string, bool>> {};

TEST_P(HostName, MatchesClaudePrefixIgnoringCase) {
    // Per the table, a match is a case-insensitive prefix. A longer name with that prefix passes;
    // a shortened prefix, a character in front of it, or an empty name fails.
    EXPECT_EQ(is_host_name(GetParam().first), GetParam().second) << GetParam().first;
}

INSTANTIATE_TEST_SUITE_P(Names, HostName,
                         ::testing::Values(std::pair{"claude.exe", true}, std::pair{"Claude.exe", true},
                                           std::pair{"CLAUDE-CLI.EXE", true}, std::pair{"claude", true},
                                           std::pair{"node.exe", false}, std::pair{"node", false},
                                           std::pair{"claud", false}, std::pair{"xclaude", false},
                                           std::pair{"", false}));

struct WalkCase {
    const char* name;
    // Maps each pid to its parent pid and the names known for it.
    ProcessTable table;
    // The expected result; nullopt where no ancestor is to be named.
    std::optional<uint32_t> want;
};
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

// Process 100 and its ancestors 101 .. 100+n, all named bash except the n-th, named `last`.
ProcessTable chain(int n, const char* last) {
    ProcessTable t;
    // Example for n = 2: entries 100→101 and 101→102 are named bash, entry 102→103 is named last,
    // and pid 103 is absent from the table.
    for (int i = 0; i <= n; ++i) t[100 + i] = {static_cast<uint32_t>(101 + i), {i == n ? last : "bash"}};
    return t;
}

class AncestorWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(AncestorWalk, FindsHostOrDirectParent) {
    // The walk starts at pid 100.
    EXPECT_EQ(find_host_ancestor(GetParam().table, 100), GetParam().want);
}

// A host up to the tenth ancestor is found, while one at the eleventh falls back to the direct
// parent 101. With no host, the direct parent is the answer, even when it is missing from the
// table or the walk meets a cycle. A parent of 0, or 1 without a host name, gives nullopt, yet pid
// 1 itself counts when it bears a host name. Any one matching name is enough.
INSTANTIATE_TEST_SUITE_P(
    Tables, AncestorWalk,
    ::testing::Values(
        WalkCase{"HostGrandparent", {{100, {200, {"vyk"}}}, {200, {300, {"bash.exe"}}}, {300, {1, {"Claude.exe"}}}}, 300},
        WalkCase{"NoHost", {{100, {200, {"vyk"}}}, {200, {300, {"bash.exe"}}}}, 200},
        WalkCase{"HostAsDirectParent", {{100, {200, {"vyk"}}}, {200, {2, {"claude"}}}}, 200},
        WalkCase{"HostByAnyName", {{100, {200, {"vyk"}}}, {200, {300, {"node", "claude"}}}}, 200},
        WalkCase{"TenthAncestorFound", chain(10, "claude"), 110},
        WalkCase{"EleventhAncestorNotFound", chain(11, "claude"), 101},
        WalkCase{"OwnParentZero", {{100, {0, {"vyk"}}}}, std::nullopt},
        WalkCase{"OwnParentInit", {{100, {1, {"vyk"}}}, {1, {0, {"systemd"}}}}, std::nullopt},
        WalkCase{"OwnParentInitUnread", {{100, {1, {"vyk"}}}}, std::nullopt},
        WalkCase{"HostIsProcessOne", {{100, {1, {"vyk"}}}, {1, {0, {"claude"}}}}, 1},
        WalkCase{"HostIsProcessOneAboveAShell", {{100, {200, {"vyk"}}}, {200, {1, {"sh"}}}, {1, {0, {"Claude"}}}}, 1},
        WalkCase{"SelfMissing", {{200, {300, {"claude"}}}}, std::nullopt},
        WalkCase{"DirectParentGone", {{100, {200, {"vyk"}}}}, 200},
        WalkCase{"Cycle", {{100, {200, {"vyk"}}}, {200, {300, {"bash"}}}, {300, {200, {"bash"}}}}, 200},
        WalkCase{"OrphanedAncestorEndsWalk", {{100, {200, {"vyk"}}}, {200, {1, {"bash"}}}}, 200}),
    test::CaseName{});

struct StatCase {
    const char* text;
    // nullopt means the line must fail to parse. session and start default to 0 for lines too
    // short to reach them.
    std::optional<char> state;
    uint32_t parent;
    uint32_t session = 0;
    uint64_t start = 0;
};
void PrintTo(const StatCase& c, std::ostream* os) { *os << c.text; }

class ProcStatParse : public ::testing::TestWithParam<StatCase> {};

// The command name may hold spaces and parentheses, as in "(a) b) (c)", so fields are taken only
// after the last ')'.
TEST_P(ProcStatParse, CutsAtTheLastParenthesis) {
    const auto st = parse_proc_stat(GetParam().text);
    ASSERT_EQ(st.has_value(), GetParam().state.has_value());
    if (!st) return;
    EXPECT_EQ(st->state, *GetParam().state);
    EXPECT_EQ(st->parent_pid, GetParam().parent);
    EXPECT_EQ(st->session_id, GetParam().session);
    EXPECT_EQ(st->start_ticks, GetParam().start);
}

// After the ')' come state, parent, group and session. A line that ends at the state, or has a
// non-numeric parent, fails. "42 (x y) R 0 1" has no session field and still parses. The last line
// ends at field 21, one short of the start time, so its start is 0.
INSTANTIATE_TEST_SUITE_P(Lines, ProcStatParse,
                         ::testing::Values(StatCase{"42 (bash) S 7 42 43 0", 'S', 7, 43},
                                           StatCase{"42 (a) b) (c) Z 1 0 9 1", 'Z', 1, 9},
                                           StatCase{"42 (x y) R 0 1", 'R', 0}, StatCase{"42 (bash", std::nullopt, 0},
                                           StatCase{"42 (bash) S", std::nullopt, 0},
                                           StatCase{"42 (bash) S x", std::nullopt, 0},
                                           // A whole line: the start time is field 22, after
                                           // fields that may be negative.
                                           StatCase{"42 (a) b) S 7 42 43 34816 -1 4194560 99 0 0 0 1 2 0 0 "
                                                    "20 -5 1 0 81234567 1234 56 18446744073709551615",
                                                    'S', 7, 43, 81234567},
                                           StatCase{"42 (bash) S 7 42 43 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0", 'S', 7,
                                                    43, 0}));

TEST(ProcTable, ReadsOwnEntryWithItsNames) {
    const auto self = static_cast<uint32_t>(::getpid());
    // The table built from our own pid must hold our entry, with the parent the kernel reports and
    // the test binary among its names.
    const ProcessTable t = read_ancestry_table(self);
    ASSERT_TRUE(t.count(self));
    EXPECT_EQ(t.at(self).parent_pid, static_cast<uint32_t>(::getppid()));
    const auto& names = t.at(self).names;
    EXPECT_NE(std::find(names.begin(), names.end(), "vyk_sys_tests"), names.end());
    // get_parent_pid must agree with walking that table from ourselves. With a parent above pid 1
    // the walk always has a direct parent to return.
    EXPECT_EQ(get_parent_pid(), find_host_ancestor(t, self));
    if (::getppid() > 1) {
        EXPECT_TRUE(get_parent_pid().has_value());
    }
}

TEST(ProcTable, ExecutableNameOfAProcess) {
    EXPECT_EQ(process_exe_name(::getpid()), "vyk_sys_tests");
    EXPECT_EQ(current_exe().filename(), "vyk_sys_tests");
    test::SleepChild child;
    ASSERT_GT(child.pid(), 0);
    // Polled, because right after the fork the child may not yet run sleep.
    ASSERT_TRUE(test::wait_for([&] { return process_exe_name(child.pid()) == std::optional<std::string>("sleep"); }));
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    ASSERT_TRUE(child.reap());
    // Once reaped, the pid names no process. 0 and the largest 32-bit value name none either.
    EXPECT_EQ(process_exe_name(child.pid()), std::nullopt);
    EXPECT_EQ(process_exe_name(0), std::nullopt);
    EXPECT_EQ(process_exe_name(4294967295), std::nullopt);
}

// ---- Sessions and gentle ends ----------------------------------------------------------------

// A detached shell leading its own session, with two sleeping children in it; every process of
// that session is killed at the end (the test started them).
class DetachedSession : public ::testing::Test {
protected:
    void start(const std::string& script) {
        // On failure the ASSERT returns only from start, so leader_ keeps its earlier value.
        auto pid = spawn_detached_no_inherit("/bin/sh", {"-c", script}, {});
        ASSERT_TRUE(pid) << pid.error();
        leader_ = *pid;
    }
    ~DetachedSession() override {
        // Tests may leave sleeps running, so each remaining member of the session is killed, then
        // the leader.
        for (uint32_t p : session_members(leader_)) ::kill(static_cast<pid_t>(p), SIGKILL);
        ::kill(static_cast<pid_t>(leader_), SIGKILL);
    }
    uint32_t leader_ = 0;
};

TEST_F(DetachedSession, MembersAreTheSessionsLiveProcesses) {
    start("sleep 30 & sleep 30 & wait");
    // Three members are the shell and its two sleeps. The check polls because the sleeps start
    // asynchronously.
    ASSERT_TRUE(test::wait_for([&] { return session_members(leader_).size() == 3; })) << session_members(leader_).size();
    const auto members = session_members(leader_);
    EXPECT_NE(std::find(members.begin(), members.end(), leader_), members.end());
    // Pid 0 leads no session here and yields no members.
    EXPECT_TRUE(session_members(0).empty());
}

TEST_F(DetachedSession, LeftoversOfADeadLeaderAreEnded) {
    start("sleep 30 & sleep 30 & wait");
    ASSERT_TRUE(test::wait_for([&] { return session_members(leader_).size() == 3; }));
    // While the leader lives its session is never touched: a live pid may be another program.
    EXPECT_TRUE(end_session_of_dead_leader(leader_, std::chrono::milliseconds(200)).empty());
    EXPECT_EQ(session_members(leader_).size(), 3u);
    ASSERT_EQ(::kill(static_cast<pid_t>(leader_), SIGKILL), 0);
    ASSERT_TRUE(test::wait_for([&] { return !is_process_alive(leader_); }));
    // Once the leader is dead, its two orphaned sleeps are the leftovers, and both are ended
    // within the 2000 ms allowed.
    EXPECT_EQ(end_session_of_dead_leader(leader_, std::chrono::milliseconds(2000)).size(), 2u);
    EXPECT_TRUE(test::wait_for([&] { return session_members(leader_).empty(); }));
}

TEST_F(DetachedSession, EndGentlyKillsWhatIgnoresSigterm) {
    // The shell ignores SIGTERM, and the sleeps it starts inherit the ignored disposition, so only
    // a later kill ends them.
    start("trap '' TERM; while :; do sleep 0.05; done");
    // A sleep of the loop runs: the trap is set.
    ASSERT_TRUE(test::wait_for([&] { return session_members(leader_).size() >= 2; }));
    const auto begin = std::chrono::steady_clock::now();
    // The whole 500 ms wait passes before the forced kill, and the call still reports success.
    EXPECT_TRUE(end_gently(leader_, std::chrono::milliseconds(500)));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));  // SIGTERM was ignored
    EXPECT_TRUE(test::wait_for([&] { return !is_process_alive(leader_); }));
    // Pid 0 and our own pid are refused at once.
    EXPECT_FALSE(end_gently(0, std::chrono::milliseconds(10)));
    EXPECT_FALSE(end_gently(::getpid(), std::chrono::milliseconds(10)));
}

TEST_F(DetachedSession, EndGentlyReturnsAtOnceWhenSigtermEnds) {
    start("sleep 30");
    ASSERT_TRUE(test::wait_for([&] { return is_process_alive(leader_); }));
    // sleep ends on SIGTERM, so the call returns once the leader is gone. The 20 s limit only
    // bounds the wait.
    EXPECT_TRUE(end_gently(leader_, std::chrono::seconds(20)));
    EXPECT_FALSE(is_process_alive(leader_));
}

}  // namespace
}  // namespace vyk
