// `list`, `list-working`, `whoami` and `stop` through the built binary, on perches made by hand.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/record.h"
#include "perch/registry.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/perch_helpers.h"
#include "support/proc_helpers.h"
#include "support/process_helpers.h"
#include "support/support.h"
#include "sys/proc.h"

namespace vyk {
namespace {

using test::make_perch;
using test::PerchSpec;

// Fixture for the perch commands: each test builds perches by hand in the home that test::HomeTest
// provides, then runs the built binary against them.
class PerchCommands : public test::HomeTest {
protected:
    // Runs the binary and records a failure if it could not be started; it then returns an empty
    // RunOutcome, so the caller's expectations fail instead of reading from an empty result.
    RunOutcome vyk(const std::vector<std::string>& args, RunOptions options = {}) {
        auto r = test::run_vyk(args, std::move(options));
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : RunOutcome{};
    }
};

// In a container the host is often process 1. A fake host named "claude" runs as process 1 of a
// new pid namespace and starts `setup` as its child: the record must name it as the parent.
TEST_F(PerchCommands, HostRunningAsProcessOneIsRecordedAsParent) {
    // The 30 s bound keeps a hung unshare from stalling the suite, both for the probe and for the
    // real run.
    RunOptions bounded;
    bounded.timeout = std::chrono::seconds(30);
    // Probes whether a new pid namespace with its own /proc may be made here; without root or the
    // needed permission the test is skipped rather than failed.
    auto probe = run_process({"unshare", "-pf", "--mount-proc", "true"}, bounded);
    if (!probe || probe->exit_code != 0)
        GTEST_SKIP() << "pid namespaces are not permitted here (unshare -pf --mount-proc: "
                     << (probe ? probe->std_err : probe.error()) << ")";
    // A script's process is named after the script, so this shell passes as the host.
    const fs::path host = tmp() / "ns" / "claude";
    // The script runs its first argument, the binary passed below, as `setup nsperch` and exits
    // with setup's status, so a failed setup fails the assertion on exit_code.
    test::write_file(host, "#!/bin/sh\n\"$1\" setup nsperch\nstatus=$?\nexit $status\n");
    // The script must be executable to be started by unshare.
    fs::permissions(host, fs::perms::owner_all);
    // With -pf the script becomes pid 1 of the new namespace, and --mount-proc makes /proc show
    // that namespace, so setup sees its parent as pid 1.
    auto r = run_process({"unshare", "-pf", "--mount-proc", host.string(), test::vyk_binary()}, bounded);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->exit_code, 0) << r->std_err;
    const auto info = read_info_file(info_file("nsperch"));
    ASSERT_TRUE(info) << test::read_file(info_file("nsperch"));
    EXPECT_EQ(info->parent_pid, 1u) << test::read_file(info_file("nsperch"));
}

// The ages format as 300 s to "5m", 7200 s to "2h" and 90000 s to "1d". Rows are sorted by id, and
// the id column is padded to the longest id listed.
TEST_F(PerchCommands, ListFiltersOnlineAllOffline) {
    make_perch({.id = "gamma", .cwd = "/repo/g", .age_secs = 7200});
    make_perch({.id = "alpha", .state = PerchState::Live, .cwd = "/repo/a", .age_secs = 300});
    make_perch({.id = "beta", .online = false, .age_secs = 90000});

    auto online = vyk({"list"});
    EXPECT_EQ(online.exit_code, 0);
    EXPECT_EQ(online.std_out,
              "alpha  live      online   5m ago  /repo/a\n"
              "gamma  listener  online   2h ago  /repo/g\n");

    auto all = vyk({"list", "--all"});
    EXPECT_EQ(all.std_out,
              "alpha  live      online   5m ago  /repo/a\n"
              "beta   listener  offline  1d ago  -\n"
              "gamma  listener  online   2h ago  /repo/g\n");

    // Only beta is listed here, so its id column is padded to four characters, not five.
    EXPECT_EQ(vyk({"list", "--offline"}).std_out, "beta  listener  offline  1d ago  -\n");
}

// A perch's working directory is a path anyone may have named (a folder in /tmp): its column
// shows it written out, so that it cannot break the row, reorder it, or move the cursor.
struct CwdCase {
    // raw is the tail written into the record under /tmp/; shown is how `list` must print it.
    const char* name;
    std::string raw, shown;
};
void PrintTo(const CwdCase& c, std::ostream* os) { *os << c.name; }

class ListedCwd : public PerchCommands, public ::testing::WithParamInterface<CwdCase> {};

// beta's row follows alpha's, so the expected output also shows that an injected line feed cannot
// forge or reorder a row.
TEST_P(ListedCwd, IsWrittenOut) {
    make_perch({.id = "alpha", .cwd = "/tmp/" + GetParam().raw, .age_secs = 300});
    make_perch({.id = "beta", .cwd = "/repo/b", .age_secs = 300});
    const RunOutcome listed = vyk({"list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.std_err;
    EXPECT_EQ(listed.std_out,
              "alpha  listener  online   5m ago  /tmp/" + GetParam().shown + "\n"
              "beta   listener  online   5m ago  /repo/b\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListedCwd,
    ::testing::Values(CwdCase{"line_feed", "x\nbeta   listener  online", "x\\nbeta   listener  online"},
                      CwdCase{"escape", "x\x1b[2J", "x\\x1b[2J"},
                      CwdCase{"c1_csi", "x\xc2\x9b" "2J", "x\\u009b2J"},
                      CwdCase{"bidi_override", "x\xe2\x80\xae" "enilno", "x\\u202eenilno"},
                      CwdCase{"bidi_isolate", "x\xe2\x81\xa6" "y\xe2\x81\xa9", "x\\u2066y\\u2069"},
                      CwdCase{"line_separator", "x\xe2\x80\xa8" "beta", "x\\u2028beta"},
                      CwdCase{"paragraph_separator", "x\xe2\x80\xa9" "beta", "x\\u2029beta"}),
    test::CaseName{});

// A directory with an unparseable info.json and a perch whose id holds a space are both left out,
// so the listing is alpha's single row.
TEST_F(PerchCommands, ListSkipsWhatIsNoPerch) {
    make_perch({.id = "alpha"});
    test::write_file(vykery_dir() / "broken" / "info.json", "{not json");
    make_perch({.id = "bad name"});
    EXPECT_EQ(vyk({"list", "--all"}).std_out.substr(0, 6), "alpha ");
    // The first newline is also the last character, so exactly one row was printed.
    EXPECT_EQ(vyk({"list", "--all"}).std_out.find('\n'), vyk({"list", "--all"}).std_out.size() - 1);
}

// Each filter has its own empty message; the one offline perch keeps `list` and `list-working`
// empty, and `--here` adds "for this repository".
TEST_F(PerchCommands, EmptyListingsSaySo) {
    make_perch({.id = "down", .online = false});
    EXPECT_EQ(vyk({"list"}).std_out, "No online perches.\n");
    EXPECT_EQ(vyk({"list", "--offline", "--here"}).std_out, "No offline perches for this repository.\n");
    EXPECT_EQ(vyk({"list-working"}).std_out, "No working perches.\n");
    // With the only perch gone, `--all` still exits 0 and says so.
    fs::remove_all(vykery_dir() / "down");
    auto all = vyk({"list", "--all"});
    EXPECT_EQ(all.exit_code, 0);
    EXPECT_EQ(all.std_out, "No perches.\n");
}

// The cwd's folder is named myrepo, which appears in the history of mine and offmine but not of
// theirs.
TEST_F(PerchCommands, ListHereMatchesProjectHistory) {
    const fs::path repo = tmp() / "myrepo";
    fs::create_directories(repo);
    make_perch({.id = "mine", .history = {"other", "myrepo"}});
    make_perch({.id = "theirs", .history = {"other"}});
    make_perch({.id = "offmine", .online = false, .history = {"myrepo"}});

    RunOptions in_repo;
    in_repo.cwd = repo.string();
    auto here = vyk({"list", "--here"}, in_repo);
    // Plain `--here` keeps to online perches, so offmine is dropped and only mine's single row
    // remains.
    EXPECT_EQ(here.std_out.substr(0, here.std_out.find(' ')), "mine");
    EXPECT_EQ(std::count(here.std_out.begin(), here.std_out.end(), '\n'), 1);

    auto all_here = vyk({"list", "--all", "--here"}, in_repo);
    EXPECT_NE(all_here.std_out.find("mine"), std::string::npos);
    EXPECT_NE(all_here.std_out.find("offmine"), std::string::npos);
    EXPECT_EQ(all_here.std_out.find("theirs"), std::string::npos);
}

// Only online working perches are listed: boss is not working and boss-w2 is offline, which leaves
// two rows.
TEST_F(PerchCommands, ListWorkingByParent) {
    make_perch({.id = "boss"});
    make_perch({.id = "boss-w1", .state = PerchState::Working, .parent_id = "boss"});
    make_perch({.id = "other-w1", .state = PerchState::Working, .parent_id = "other"});
    make_perch({.id = "boss-w2", .online = false, .state = PerchState::Working, .parent_id = "boss"});

    auto all = vyk({"list-working"});
    EXPECT_EQ(all.exit_code, 0);
    EXPECT_EQ(all.std_out.substr(0, 8), "boss-w1 ");
    EXPECT_NE(all.std_out.find("\nother-w1 "), std::string::npos);
    EXPECT_EQ(std::count(all.std_out.begin(), all.std_out.end(), '\n'), 2);

    // With a parent id, only that parent's working perches are listed; an id with none gets its
    // own message.
    auto mine = vyk({"list-working", "boss"});
    EXPECT_EQ(mine.std_out.substr(0, 8), "boss-w1 ");
    EXPECT_EQ(std::count(mine.std_out.begin(), mine.std_out.end(), '\n'), 1);
    EXPECT_EQ(vyk({"list-working", "nobody"}).std_out, "No working perches of nobody.\n");
}

// What a child of this test process takes for its host ancestor.
uint32_t child_host_pid() {
    // The host is found from this process's ancestry. A pid above any real one is added as a child
    // of this process named "vyk", standing for the binary this test will start, and the host is
    // searched from it.
    ProcessTable table = read_ancestry_table(static_cast<uint32_t>(::getpid()));
    const uint32_t fake_child = 2147483646;
    table[fake_child] = ProcessInfo{static_cast<uint32_t>(::getpid()), {"vyk"}};
    // Dereferenced without a check: the test needs a host ancestor to be found.
    return *find_host_ancestor(table, fake_child);
}

// A matching session id wins: among the sess-1 perches, offline old and working sub-w1 are passed
// over and zed is chosen. With no matching or no session id, the perch whose parent_pid is the
// host is chosen.
TEST_F(PerchCommands, WhoamiBySessionIdThenByHostProcess) {
    const uint32_t host = child_host_pid();
    make_perch({.id = "old", .online = false, .session_id = "sess-1"});
    make_perch({.id = "sub-w1", .state = PerchState::Working, .session_id = "sess-1"});
    make_perch({.id = "zed", .session_id = "sess-1"});
    make_perch({.id = "byhost", .session_id = "other", .parent_pid = host});

    RunOptions with_session;
    with_session.set = {{"VYK_SESSION_ID", "sess-1"}};
    auto r = vyk({"whoami"}, with_session);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.std_out, "zed\n");

    RunOptions unmatched;
    unmatched.set = {{"VYK_SESSION_ID", "no-such-session"}};
    EXPECT_EQ(vyk({"whoami"}, unmatched).std_out, "byhost\n");
    EXPECT_EQ(vyk({"whoami"}).std_out, "byhost\n");

    fs::remove_all(vykery_dir() / "byhost");
    // With neither a match nor a host perch, whoami prints nothing and exits 1.
    auto none = vyk({"whoami"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.std_out, "");
    EXPECT_EQ(none.std_err, "NO_PERCH: no perch for this session\n");
}

TEST_F(PerchCommands, StopSoftStopsEndsThePollAndUnregisters) {
    // The perch starts offline so that the poll started next takes its record over.
    const fs::path dir = make_perch({.id = "alpha", .online = false});
    // The perch's own poll takes its record over; stop ends exactly that process.
    test::Child poll(test::vyk_argv({"poll", "alpha", "--timeout", "50"}));
    // (It takes the record over first, then registers its listener.)
    ASSERT_TRUE(test::wait_for([&] {
        // Both the record's pid and the registered address must be in place before stop runs, or
        // stop could miss the poll or its registration.
        return get_pid_from_info(dir) == static_cast<uint32_t>(poll.pid()) && lookup_address("alpha", vykery_dir());
    })) << poll.err();
    // These markers are written after the poll is up, so their removal can only be stop's doing.
    test::write_file(dir / "ready", "");
    test::write_file(dir / ".has-messages", "");
    test::write_file(dir / "inbox" / "a.msg", "x");

    auto r = vyk({"stop", "alpha"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.std_out, "Stopped alpha\n");
    EXPECT_EQ(poll.wait(), 0);  // given SIGTERM and the time to end as on any stop
    EXPECT_FALSE(fs::exists(dir / "ready"));
    EXPECT_FALSE(fs::exists(dir / ".has-messages"));
    EXPECT_FALSE(fs::exists(dir / "inbox" / "a.msg"));
    // Stop keeps the record itself but removes the markers and the inbox, and unregisters the
    // address.
    EXPECT_TRUE(fs::exists(dir / "info.json"));
    EXPECT_FALSE(lookup_address("alpha", vykery_dir()));
    EXPECT_FALSE(is_perch_online("alpha"));

    auto missing = vyk({"stop", "nosuch"});
    EXPECT_EQ(missing.exit_code, 1);
    // An unknown id fails with NO_PERCH and creates no directory for it.
    EXPECT_EQ(missing.std_err, "NO_PERCH:nosuch\n");
    EXPECT_FALSE(fs::exists(vykery_dir() / "nosuch"));
}

// A recorded pid that another program has since taken is left alone: only a poll of the perch is
// ended.
TEST_F(PerchCommands, StopLeavesARecordedPidThatRunsNoPollOfThePerch) {
    // A sleeping process and a poll of a different perch stand in for pids reused by others; stop
    // must report both perches stopped and end neither process.
    test::SleepChild other;
    ASSERT_GT(other.pid(), 0);
    const fs::path dir = make_perch({.id = "alpha", .pid = static_cast<uint32_t>(other.pid())});
    test::Child wrong_id(test::vyk_argv({"poll", "beta", "--timeout", "50"}));
    make_perch({.id = "gamma", .pid = static_cast<uint32_t>(wrong_id.pid())});

    EXPECT_EQ(vyk({"stop", "alpha"}).std_out, "Stopped alpha\n");
    EXPECT_EQ(vyk({"stop", "gamma"}).std_out, "Stopped gamma\n");
    EXPECT_TRUE(test::pid_running(other.pid()));
    // A zero wait that returns false means the poll of beta is still running.
    EXPECT_FALSE(wrong_id.wait(std::chrono::milliseconds(0)));
    EXPECT_FALSE(fs::exists(dir / "ready"));
}

TEST_F(PerchCommands, StopAllAndStopOwnSession) {
    // Online without a process of their own: the test's pid would be killed.
    make_perch({.id = "b", .busy = true});
    make_perch({.id = "a", .online = false});
    EXPECT_EQ(vyk({"stop", "--all"}).std_out, "Stopped a\nStopped b\n");
    EXPECT_FALSE(is_perch_online("b"));

    make_perch({.id = "mine", .session_id = "sess-9", .busy = true});
    make_perch({.id = "yours", .session_id = "sess-8", .busy = true});
    RunOptions with_session;
    with_session.set = {{"VYK_SESSION_ID", "sess-9"}};
    // Without an id, stop ends only the perch of the current session.
    EXPECT_EQ(vyk({"stop"}, with_session).std_out, "Stopped mine\n");
    EXPECT_FALSE(is_perch_online("mine"));
    EXPECT_TRUE(is_perch_online("yours"));

    // With no home directory at all, a sessionless stop finds no perch and exits 1.
    fs::remove_all(vykery_dir());
    auto none = vyk({"stop"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.std_err, "NO_PERCH: no perch for this session\n");
}

}  // namespace
}  // namespace vyk
