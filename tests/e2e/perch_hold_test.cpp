// The poll that holds a perch is the one that runs, through the real binary: `stop`, a restart and
// `list` find it whatever the record says (a registration's pid, another home's poll, text that is
// no record), a poll the record no longer names stands down on its own clock even while its line is
// blocked, and polls of a perch without a record run side by side.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "messaging/event.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "perch/record.h"
#include "perch/registry.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/delivery_count.h"
#include "support/quarn_poll.h"
#include "support/support.h"

namespace vyk {
namespace {

using test::Child;
using test::ChildOptions;
using test::run_vyk_plain;
using test::vyk_argv;

using test::Msg;

class PerchHold : public test::QuarnPollTest {
protected:
    static std::optional<PidValue> recorded_pid() {
        const auto info = read_info_file(info_file("quarn"));
        return info ? std::optional<PidValue>(info->pid) : std::nullopt;
    }
    // A poll of quarn whose reader reads nothing, holding the 100 KB frame `large` it took over.
    static void stall_on(Child& poll, const Msg& large) {
        ASSERT_TRUE(listening(poll)) << poll.err();
        ASSERT_EQ(send(large), 0);
        ASSERT_EQ(pending(), 1);  // taken over: a row, claimed by the poll
    }
};

// ---- a registration while a poll listens ----

enum class Reader { reading, stalled };
enum class Then { stop, restart };
struct SetupCase {
    const char* name;
    Reader reader;
    Then then;
};
void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class SetupWhileAPollListens : public PerchHold, public ::testing::WithParamInterface<SetupCase> {};

// The record goes on naming the poll: `list` shows it online, and a stop or a restart ends it, the
// frame it held printed once by the next poll or left in the spool for it.
TEST_P(SetupWhileAPollListens, LeavesThePollReachable) {
    const SetupCase& c = GetParam();
    ChildOptions o;
    if (c.reader == Reader::stalled) o.stdout_pipe_size = 4096;
    Child older(vyk_argv({"poll", "quarn", "--setup"}), o);
    const Msg large{"s1", std::string(100000, 'x')};
    if (c.reader == Reader::stalled) {
        ASSERT_NO_FATAL_FAILURE(stall_on(older, large));
    } else {
        ASSERT_TRUE(listening(older)) << older.err();
    }

    const auto setup = run_vyk_plain({"setup", "quarn"});
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    EXPECT_EQ(recorded_pid(), PidValue::number(uint32_t(older.pid())));
    const auto listed = run_vyk_plain({"list", "--all"}).out;
    EXPECT_TRUE(listed.starts_with("quarn  listener  online ")) << listed;

    const Msg after{"alice", "after the setup"};
    if (c.then == Then::stop) {
        const auto stopped = run_vyk_plain({"stop", "quarn"});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        EXPECT_EQ(stopped.out, "Stopped quarn\n");
        EXPECT_EQ(older.wait(), 0) << older.err();
        ASSERT_EQ(send(after), 0);
        EXPECT_EQ(pending(), c.reader == Reader::stalled ? 2 : 1);  // waiting for the next poll
    } else {
        Child newer(vyk_argv({"poll", "quarn"}));
        EXPECT_EQ(older.wait(), 0) << older.err();
        ASSERT_TRUE(listening(newer)) << newer.err();
        std::string out;
        if (c.reader == Reader::stalled) {
            const auto line = newer.read_line();
            ASSERT_TRUE(line) << newer.err();
            out += *line + "\n";
        }
        ASSERT_EQ(send(after), 0);
        const auto line = newer.read_line();
        ASSERT_TRUE(line) << newer.err();
        EXPECT_EQ(*line, emit_event_line(after.from, after.body));
        EXPECT_TRUE(test::wait_for([&] { return pending() == 0; }));
        newer.signal(SIGTERM);
        ASSERT_EQ(newer.wait(), 0) << newer.err();
        if (c.reader == Reader::stalled) {
            EXPECT_EQ(test::copies(std::vector<Msg>{large}, out + newer.read_available()).at("s1"), 1);
        }
    }
    EXPECT_EQ(test::whole_lines(older.read_available()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupWhileAPollListens,
                         ::testing::Values(SetupCase{"reading_then_stop", Reader::reading, Then::stop},
                                           SetupCase{"reading_then_restart", Reader::reading, Then::restart},
                                           SetupCase{"stalled_then_stop", Reader::stalled, Then::stop},
                                           SetupCase{"stalled_then_restart", Reader::stalled, Then::restart}),
                         test::CaseName{});

// ---- a record naming another home's poll of the perch ----

enum class Meets { restart, stop, our_poll_looking, session_cleanup };
struct StrangerCase {
    const char* name;
    Meets meets;
};
void PrintTo(const StrangerCase& c, std::ostream* os) { *os << c.name; }

class ARecordNamingAnotherHomesPoll : public PerchHold, public ::testing::WithParamInterface<StrangerCase> {};

// As a pid of ours reused by another home's `vyk poll quarn` leaves it: that poll is left alone,
// and ours is the one a restart, a stop or the session's cleanup ends, and the one that goes on
// listening.
TEST_P(ARecordNamingAnotherHomesPoll, EndsOnlyOurs) {
    ChildOptions elsewhere;
    elsewhere.env = {{"QEL_HOME", (tmp() / "other-home").string()}};
    Child stranger(vyk_argv({"poll", "quarn", "--setup"}), elsewhere);
    ASSERT_TRUE(test::wait_for([&] {
        const auto info = read_info_file(tmp() / "other-home" / "vykery" / "quarn" / "info.json");
        return info && info->pid == PidValue::number(uint32_t(stranger.pid()));
    })) << stranger.err();

    ChildOptions traced;
    traced.env = {{"QEL_TRACE", "1"}};
    Child ours(vyk_argv({"poll", "quarn", "--setup"}), traced);
    ASSERT_TRUE(listening(ours)) << ours.err();
    InfoJson rec = *read_info_file(info_file("quarn"));
    rec.pid = PidValue::number(uint32_t(stranger.pid()));
    ASSERT_TRUE(write_info_file(info_file("quarn"), rec));

    const Msg m{"alice", "to our poll"};
    switch (GetParam().meets) {
        case Meets::our_poll_looking: {
            const std::string looked = "the record names pid " + std::to_string(stranger.pid()) + ", which polls no perch";
            ASSERT_TRUE(test::wait_for([&] { return ours.err().find(looked) != std::string::npos || ours.wait(std::chrono::milliseconds(0)); }));
            ASSERT_FALSE(ours.wait(std::chrono::milliseconds(0))) << ours.err();
            ASSERT_EQ(send(m), 0);
            EXPECT_EQ(ours.read_line(), emit_event_line(m.from, m.body));
            break;
        }
        case Meets::restart: {
            Child newer(vyk_argv({"poll", "quarn"}));
            EXPECT_EQ(ours.wait(), 0) << ours.err();
            ASSERT_TRUE(listening(newer)) << newer.err();
            ASSERT_EQ(send(m), 0);
            EXPECT_EQ(newer.read_line(), emit_event_line(m.from, m.body));
            break;
        }
        case Meets::stop: {
            const auto stopped = run_vyk_plain({"stop", "quarn"});
            EXPECT_EQ(stopped.out, "Stopped quarn\n") << stopped.err;
            EXPECT_EQ(ours.wait(), 0) << ours.err();
            break;
        }        case Meets::session_cleanup: {
            // The session's end ends the poll of its perch, by the lock it holds.
            const auto cleaned = run_vyk_plain({"cleanup-session", rec.session_id});
            EXPECT_EQ(cleaned.exit_code, 0) << cleaned.err;
            EXPECT_TRUE(ours.wait()) << "the session's poll outlived its cleanup";
            break;
        }
    }
    EXPECT_FALSE(stranger.wait(std::chrono::milliseconds(0))) << "another home's poll was ended: " << stranger.err();
    EXPECT_EQ(stranger.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ARecordNamingAnotherHomesPoll,
                         ::testing::Values(StrangerCase{"restart", Meets::restart}, StrangerCase{"stop", Meets::stop},
                                           StrangerCase{"our_poll_looking", Meets::our_poll_looking},
                                           StrangerCase{"session_cleanup", Meets::session_cleanup}),
                         test::CaseName{});

// ---- a damaged record ----

enum class Damage { not_json, directory, fifo, link };
struct DamageCase {
    const char* name;
    Damage damage;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class ADamagedRecord : public PerchHold, public ::testing::WithParamInterface<DamageCase> {};

// The restart still ends the poll it replaces, and `stop` then ends the one that runs: never two
// polls, and no "Stopped" beside a poll that still prints.
TEST_P(ADamagedRecord, HidesNoPollFromARestartOrAStop) {
    Child older(vyk_argv({"poll", "quarn", "--setup"}));
    ASSERT_TRUE(listening(older)) << older.err();
    const fs::path record = info_file("quarn");
    fs::remove(record);
    switch (GetParam().damage) {
        case Damage::not_json: test::write_file(record, "{not a record"); break;
        case Damage::directory: fs::create_directory(record); break;
        case Damage::fifo: ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); break;
        case Damage::link: fs::create_symlink(tmp() / "elsewhere.json", record); break;
    }

    Child newer(vyk_argv({"poll", "quarn"}));
    EXPECT_EQ(older.wait(), 0) << older.err();
    ASSERT_TRUE(listening(newer)) << newer.err();
    const Msg to_newer{"alice", "to the newer"};
    ASSERT_EQ(send(to_newer), 0);
    EXPECT_EQ(newer.read_line(), emit_event_line(to_newer.from, to_newer.body));

    const auto stopped = run_vyk_plain({"stop", "quarn"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Stopped quarn\n");
    EXPECT_EQ(newer.wait(), 0) << newer.err();
    ASSERT_EQ(send({"bob", "after the stop"}), 0);
    EXPECT_EQ(pending(), 1);
    EXPECT_EQ(older.read_available(), "");
    EXPECT_EQ(newer.read_available(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ADamagedRecord,
                         ::testing::Values(DamageCase{"not_json", Damage::not_json},
                                           DamageCase{"directory", Damage::directory}, DamageCase{"fifo", Damage::fifo},
                                           DamageCase{"link", Damage::link}),
                         test::CaseName{});

// ---- a poll the record no longer names ----

enum class Older { waiting_long, line_blocked };
struct StandDownCase {
    const char* name;
    Older older;
};
void PrintTo(const StandDownCase& c, std::ostream* os) { *os << c.name; }

class APollTheRecordNoLongerNames : public PerchHold, public ::testing::WithParamInterface<StandDownCase> {};

// Its look keeps its own clock: neither a 30 s accept wait nor a line its reader leaves blocked
// puts it off, and the frame it held goes to the poll that took the perch over.
TEST_P(APollTheRecordNoLongerNames, StandsDownOnItsOwnClock) {
    ChildOptions o;
    std::vector<std::string> argv{"poll", "quarn", "--setup"};
    const Msg large{"s1", std::string(100000, 'x')};
    if (GetParam().older == Older::waiting_long) {
        argv.insert(argv.end(), {"--timeout", "30000"});
    } else {
        o.stdout_pipe_size = 4096;
    }
    Child older(vyk_argv(argv), o);
    if (GetParam().older == Older::line_blocked) {
        ASSERT_NO_FATAL_FAILURE(stall_on(older, large));
    } else {
        ASSERT_TRUE(listening(older)) << older.err();
    }

    ChildOptions successor;
    successor.env = {{"VYK_HANDOFF_CHILD", "1"}};  // it takes the record over and ends nothing
    Child newer(vyk_argv({"poll", "quarn"}), successor);
    // Well within the older poll's accept wait.
    EXPECT_EQ(older.wait(std::chrono::seconds(15)), 0) << older.err();
    EXPECT_EQ(older.err(), "poll: quarn is polled by pid " + std::to_string(newer.pid()) + " now; this poll ends\n");
    if (GetParam().older == Older::line_blocked) {
        const auto line = newer.read_line();
        ASSERT_TRUE(line) << newer.err();
        EXPECT_EQ(*line, emit_event_line(large.from, large.body));
        EXPECT_TRUE(test::wait_for([&] { return pending() == 0; }));
    }
    ASSERT_TRUE(listening(newer)) << newer.err();
    const Msg m{"alice", "to the newer"};
    ASSERT_EQ(send(m), 0);
    EXPECT_EQ(newer.read_line(), emit_event_line(m.from, m.body));
    EXPECT_EQ(test::whole_lines(older.read_available()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, APollTheRecordNoLongerNames,
                         ::testing::Values(StandDownCase{"waiting_long", Older::waiting_long},
                                           StandDownCase{"line_blocked", Older::line_blocked}),
                         test::CaseName{});

// ---- a perch without a record ----

// Several `--once` polls started together on a perch that has no record end none of each other:
// each prints one row of the spool, and no row twice.
TEST_F(PerchHold, OncePollsOfAPerchWithoutARecordEachPrintOneRow) {
    constexpr int kRows = 8, kPolls = 5;
    for (int i = 0; i < kRows; ++i) ASSERT_TRUE(spool_message("quarn", "bob", "row " + std::to_string(i), vykery_dir()));
    ASSERT_FALSE(fs::exists(info_file("quarn")));
    std::vector<std::unique_ptr<Child>> polls;
    for (int i = 0; i < kPolls; ++i) polls.push_back(std::make_unique<Child>(vyk_argv({"poll", "quarn", "--once"})));
    std::set<std::string> printed;
    for (auto& p : polls) {
        const auto line = p->read_line();
        ASSERT_TRUE(line) << p->err();
        EXPECT_TRUE(printed.insert(*line).second) << *line << " printed twice";
        EXPECT_EQ(p->wait(), 0) << p->err();
        EXPECT_EQ(p->err(), "");
    }
    EXPECT_EQ(pending(), kRows - kPolls);
}

}  // namespace
}  // namespace vyk
