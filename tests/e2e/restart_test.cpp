// A poll that restarts a perch, through the real binary: the poll it replaces ends as a stop ends
// it, whatever it holds and whether its reader reads or it runs at all, so the newer poll and the
// spool see every message once; and the perch is online while the newer poll listens, also after a
// stop. The wrapper's inner poll and a handoff's successor restart nothing.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "messaging/deliver.h"
#include "messaging/event.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/record.h"
#include "perch/registry.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/delivery_count.h"
#include "support/proc_helpers.h"
#include "support/process_helpers.h"
#include "support/quarn_poll.h"
#include "support/support.h"

namespace vyk {
namespace {

using test::Child;
using test::ChildOptions;
using test::run_vyk_plain;
using test::vyk_argv;

using test::Msg;

class RestartE2E : public test::QuarnPollTest {
protected:
    static InfoJson info() { return *read_info_file(info_file("quarn")); }
};

// ---- the poll it replaces, reading ----

struct ReplaceCase {
    const char* name;
    std::vector<std::string> newer;  // the restart's arguments
};
void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class ARestart : public RestartE2E, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ARestart, EndsThePollItReplaces) {
    Child older(vyk_argv({"poll", "quarn", "--setup"}));
    ASSERT_TRUE(listening(older)) << older.err();
    const Msg first{"alice", "to the older"}, second{"bob", "to the newer"}, third{"carol", "after both"};
    ASSERT_EQ(send(first), 0);
    EXPECT_EQ(older.read_line(), emit_event_line(first.from, first.body));

    Child newer(vyk_argv(GetParam().newer));
    ASSERT_TRUE(listening(newer)) << newer.err();
    // Ended as by a stop, before the newer took the perch over.
    EXPECT_EQ(older.wait(), 0) << older.err();
    EXPECT_EQ(older.err(), "");
    EXPECT_EQ(newer.err(), "");
    ASSERT_EQ(send(second), 0);
    EXPECT_EQ(newer.read_line(), emit_event_line(second.from, second.body));
    newer.signal(SIGTERM);
    ASSERT_EQ(newer.wait(), 0) << newer.err();

    // With both ended, a message waits in the spool for the next poll or a hook.
    ASSERT_EQ(send(third), 0);
    EXPECT_EQ(pending(), 1);
    EXPECT_EQ(older.read_available(), "");
    EXPECT_EQ(newer.read_available(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ARestart,
                         ::testing::Values(ReplaceCase{"plain", {"poll", "quarn"}},
                                           ReplaceCase{"with_setup", {"poll", "quarn", "--setup"}}),
                         test::CaseName{});

// ---- the poll it replaces, holding a frame it took over ----

enum class Older {
    reader_stopped,  // its reader reads nothing: its line waits on a full pipe
    sigstopped,      // and it does not run either: the stop's SIGKILL ends it
};
struct HeldCase {
    const char* name;
    Older older;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class ARestartOfAStalledPoll : public RestartE2E, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(ARestartOfAStalledPoll, PrintsTheFrameItHeldWholeOnce) {
    ChildOptions unread;
    unread.stdout_pipe_size = 4096;
    Child older(vyk_argv({"poll", "quarn", "--setup"}), unread);
    ASSERT_TRUE(listening(older)) << older.err();
    // Its line cannot go out: the older poll takes the frame into its spool, claimed, and tells
    // its sender.
    const Msg large{"s1", std::string(100000, 'x')};
    ASSERT_EQ(send(large), 0);
    ASSERT_EQ(pending(), 1);
    if (GetParam().older == Older::sigstopped) older.signal(SIGSTOP);

    Child newer(vyk_argv({"poll", "quarn"}));
    const auto line = newer.read_line();
    ASSERT_TRUE(line) << newer.err();
    EXPECT_EQ(*line, emit_event_line(large.from, large.body));
    EXPECT_EQ(older.wait(), GetParam().older == Older::sigstopped ? 128 + SIGKILL : 0) << older.err();
    EXPECT_TRUE(test::wait_for([&] { return pending() == 0; }));
    newer.signal(SIGTERM);
    ASSERT_EQ(newer.wait(), 0) << newer.err();
    EXPECT_EQ(newer.err(), "");
    EXPECT_EQ(test::copies(std::vector<Msg>{large}, *line + "\n" + newer.read_available()).at("s1"), 1);
    EXPECT_EQ(test::whole_lines(older.read_available()), std::vector<std::string>{});  // only the cut line
}

INSTANTIATE_TEST_SUITE_P(Cases, ARestartOfAStalledPoll,
                         ::testing::Values(HeldCase{"reader_stopped", Older::reader_stopped},
                                           HeldCase{"sigstopped", Older::sigstopped}),
                         test::CaseName{});

// ---- the perch it restarts ----

// After `vyk stop` a plain restart makes the perch ready, as a registration does; the wrapper's
// inner poll and a handoff's successor leave the stop in force. A recorded pid that another
// program has since is left alone.
TEST_F(RestartE2E, APlainRestartAfterAStopIsOnlineWhileItListens) {
    Child first(vyk_argv({"poll", "quarn", "--setup"}));
    ASSERT_TRUE(listening(first)) << first.err();
    EXPECT_EQ(run_vyk_plain({"stop", "quarn"}).out, "Stopped quarn\n");
    EXPECT_EQ(first.wait(), 0);
    const std::vector<test::EnvSet> no_restarts{
        {{"VYK_UNDER_WRAPPER", "1"}}, {{"VYK_UNDER_WRAPPER", "no-defer"}}, {{"VYK_HANDOFF_CHILD", ""}}};
    for (const test::EnvSet& env : no_restarts) {
        const auto r = run_vyk_plain({"poll", "quarn", "--pulse-interval", "0"}, std::nullopt, env);
        EXPECT_EQ(r.exit_code, 0) << env[0].first << ": " << r.err;
        EXPECT_FALSE(is_perch_online("quarn")) << env[0].first << "=" << env[0].second;
    }

    test::SleepChild stranger;
    ASSERT_GT(stranger.pid(), 0);
    InfoJson rec = info();
    rec.pid = PidValue::number(uint32_t(stranger.pid()));
    ASSERT_TRUE(write_info_file(info_file("quarn"), rec));
    Child again(vyk_argv({"poll", "quarn"}));
    ASSERT_TRUE(listening(again)) << again.err();
    EXPECT_TRUE(is_perch_online("quarn"));
    const auto listed = run_vyk_plain({"list", "--all"}).out;
    EXPECT_TRUE(listed.starts_with("quarn  listener  online ")) << listed;
    EXPECT_TRUE(test::pid_running(stranger.pid()));
    const Msg m{"alice", "after the restart"};
    ASSERT_EQ(send(m), 0);
    EXPECT_EQ(again.read_line(), emit_event_line(m.from, m.body));
    EXPECT_EQ(again.err(), "");
}

// A poll whose record comes to name another live poll of the perch (two restarts at once, or one
// that could not end it) stands down as on a stop, and its teardown leaves the newer poll's row and
// record as they are. A handoff's successor takes the record over without ending the older poll.
TEST_F(RestartE2E, APollThatTheRecordNoLongerNamesStandsDown) {
    Child older(vyk_argv({"poll", "quarn", "--setup"}));
    ASSERT_TRUE(listening(older)) << older.err();
    ChildOptions successor;
    successor.env = {{"VYK_HANDOFF_CHILD", "1"}};
    Child newer(vyk_argv({"poll", "quarn"}), successor);
    ASSERT_TRUE(listening(newer)) << newer.err();
    EXPECT_EQ(older.wait(), 0);
    EXPECT_EQ(older.err(), "poll: quarn is polled by pid " + std::to_string(newer.pid()) + " now; this poll ends\n");
    EXPECT_EQ(lookup_pid("quarn", vykery_dir()), uint32_t(newer.pid()));
    EXPECT_EQ(info().pid, PidValue::number(uint32_t(newer.pid())));
    const Msg m{"alice", "to the newer"};
    ASSERT_EQ(send(m), 0);
    EXPECT_EQ(newer.read_line(), emit_event_line(m.from, m.body));
    EXPECT_EQ(older.read_available(), "");
}

}  // namespace
}  // namespace vyk
