// A poll whose reader is slow, stalls or lets a line wait on a full pipe: with a reader that never
// stops, however slow, every message is printed exactly once and nothing stays pending; a stop of a
// stalled poll just as its senders would give up leaves every message once; a line of which nothing
// went out when its sender gave up is printed once; the rows of frames taken over are left free for
// a successor the poll hands off to.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "messaging/event.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "perch/registry.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/delivery_count.h"
#include "support/immutable_file.h"
#include "support/loopback.h"
#include "support/support.h"
#include "sys/sqlite.h"

namespace vyk {
namespace {

using test::Child;
using test::vyk_argv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSlowPipeBytes = 4096;

struct SlowMsg {
    std::string from, body;
};

class SlowReaderFixture : public test::HomeTest {
protected:
    // A streaming poll of quarn whose stdout is a pipe of `kSlowPipeBytes` that only the test reads.
    std::unique_ptr<Child> start_poll() {
        test::ChildOptions options;
        options.stdout_pipe_size = kSlowPipeBytes;
        auto poll = std::make_unique<Child>(vyk_argv({"poll", "quarn", "--setup"}), options);
        const bool up = test::wait_for([&] { return lookup_pid("quarn", vykery_dir()) == uint32_t(poll->pid()); });
        EXPECT_TRUE(up) << poll->err();
        if (!up) poll.reset();
        return poll;
    }
    // `vyk send quarn <from>` of `body` on a thread of its own; its result once joined.
    static std::jthread send_in_background(const SlowMsg& m, test::RunResult& result) {
        return std::jthread([&m, &result] { result = test::run_vyk_plain({"send", "quarn", m.from}, m.body); });
    }
    static bool printed(const std::string& out, const SlowMsg& m) {
        const auto lines = test::whole_lines(out);
        return std::find(lines.begin(), lines.end(), emit_event_line(m.from, m.body)) != lines.end();
    }
    static int64_t pending() { return pending_count("quarn", vykery_dir()).value_or(-1); }
    // Whether a connection at the loopback `port` is open with nothing of its frame unread at the
    // listener's end: accepted and read, the frame in the poll's hands. The kernel counts a
    // half-closed sender's end of stream as one byte until it is read.
    static bool frame_in_hand_at(uint16_t port) {
        for (const test::TcpRow& r : test::tcp_rows_at(port))
            if (r.open() && r.rx_queue <= 1) return true;
        return false;
    }
    static bool connection_open_at(uint16_t port) {
        for (const test::TcpRow& r : test::tcp_rows_at(port))
            if (r.open()) return true;
        return false;
    }
};

// ---- a reader that keeps reading, slowly ----

// It takes 4 KiB every 250 ms (16 KiB/s): the large line needs over 6 s, longer than a sender waits.
constexpr size_t kReadBytes = 4096;
constexpr auto kReadEvery = 250ms;
constexpr size_t kLargeBody = 100000;

enum class LargeFrom { tcp, spool };
struct SlowCase {
    const char* name;
    LargeFrom large;
    int others;  // small messages from other senders, sent while the large line is written
};
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowReader : public SlowReaderFixture, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowReader, EveryMessageIsPrintedExactlyOnceAndNothingStaysPending) {
    const SlowCase& c = GetParam();
    const SlowMsg large{"alice", fmt::format("large:{}", std::string(kLargeBody, 'L'))};
    std::vector<SlowMsg> msgs{large};
    for (int i = 0; i < c.others; ++i) msgs.push_back({fmt::format("other-{}", i), fmt::format("small {}", i)});
    if (c.large == LargeFrom::spool) {
        ASSERT_TRUE(spool_message("quarn", large.from, large.body, vykery_dir()));
    }
    auto poll = start_poll();
    ASSERT_TRUE(poll);
    std::vector<test::RunResult> results(msgs.size());
    std::vector<std::jthread> senders;
    if (c.large == LargeFrom::tcp) senders.push_back(send_in_background(msgs[0], results[0]));

    std::string out;
    bool others_sent = false;
    const auto give_up = Clock::now() + 60s;  // the hang guard: the line takes about 6 s
    while (!std::all_of(msgs.begin(), msgs.end(), [&](const SlowMsg& m) { return printed(out, m); }) &&
           Clock::now() < give_up) {
        out += poll->read_some(kReadBytes, kReadEvery);
        // The others come once the large line has begun to go out.
        if (!others_sent && !out.empty()) {
            for (size_t i = 1; i < msgs.size(); ++i) senders.push_back(send_in_background(msgs[i], results[i]));
            others_sent = true;
        }
        std::this_thread::sleep_for(kReadEvery);  // the reader's pace: the schedule, not a wait
    }
    senders.clear();  // joined
    for (size_t i = 0; i < msgs.size(); ++i) {
        if (c.large == LargeFrom::spool && i == 0) continue;
        EXPECT_EQ(results[i].exit_code, 0) << msgs[i].from << ": " << results[i].err;
        EXPECT_EQ(results[i].err, "") << msgs[i].from;
    }
    // Everything is out: nothing of it is left for a later reader.
    EXPECT_TRUE(test::wait_for([&] { return pending() == 0; })) << pending() << " pending";
    poll->signal(SIGTERM);
    ASSERT_EQ(poll->wait(), 0) << poll->err();
    out += poll->read_available();
    for (const auto& [from, n] : test::copies(msgs, out)) EXPECT_EQ(n, 1) << from;
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(poll->err(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowReader,
                         ::testing::Values(SlowCase{"large_over_tcp", LargeFrom::tcp, 0},
                                           SlowCase{"large_over_tcp_others_meanwhile", LargeFrom::tcp, 3},
                                           // The spool's path: its row is claimed while printed.
                                           SlowCase{"large_from_the_spool_others_meanwhile", LargeFrom::spool, 3}),
                         test::CaseName{});

// ---- a stalled poll stopped as its senders' waits run out ----

constexpr int kStalledSenders = 20;

struct GiveUpStopCase {
    const char* name;
    std::chrono::milliseconds after;  // from the senders' start to the stop
};
void PrintTo(const GiveUpStopCase& c, std::ostream* os) { *os << c.name; }

class StopAsSendersGiveUp : public SlowReaderFixture, public ::testing::WithParamInterface<GiveUpStopCase> {};

TEST_P(StopAsSendersGiveUp, EveryMessageIsPrintedOnceOrPendingOnce) {
    auto poll = start_poll();  // nobody reads it: its pipe fills after a few lines
    ASSERT_TRUE(poll);
    std::vector<SlowMsg> msgs;
    for (int i = 0; i < kStalledSenders; ++i)
        msgs.push_back({fmt::format("sender-{}", i), fmt::format("{}:{}", i, std::string(1000, static_cast<char>('a' + i)))});
    std::vector<test::RunResult> results(msgs.size());
    {
        const auto started = Clock::now();
        std::vector<std::jthread> senders;
        for (size_t i = 0; i < msgs.size(); ++i) senders.push_back(send_in_background(msgs[i], results[i]));
        // The moment of the stop, around the end of a sender's 5 s wait: the schedule, not a wait.
        std::this_thread::sleep_until(started + GetParam().after);
        poll->signal(SIGTERM);
        ASSERT_EQ(poll->wait(), 0) << poll->err();
    }
    for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(results[i].exit_code, 0) << msgs[i].from << ": " << results[i].err;
    const std::string out = poll->read_available();
    for (const auto& [from, n] : test::copies(msgs, out)) EXPECT_EQ(n, 1) << from;
}

INSTANTIATE_TEST_SUITE_P(Cases, StopAsSendersGiveUp,
                         ::testing::Values(GiveUpStopCase{"at_4950_ms", 4950ms}, GiveUpStopCase{"at_4970_ms", 4970ms},
                                           GiveUpStopCase{"at_4990_ms", 4990ms}),
                         test::CaseName{});

// ---- a line of which nothing went out ----

// What becomes of the frame in hand, its line waiting for room on a full pipe (a write of a short
// line is all or nothing).
enum class InHandFate {
    taken_over,    // the poll makes it safe, and its sender ends
    spool_locked,  // it cannot: its sender gives up at 5 s and spools it
    poll_stopped,  // the poll does not run (SIGSTOP) until its sender gave up and spooled it
};
struct InHandCase {
    const char* name;
    InHandFate then;
};
void PrintTo(const InHandCase& c, std::ostream* os) { *os << c.name; }

class LineInHandOnAFullPipe : public SlowReaderFixture, public ::testing::WithParamInterface<InHandCase> {};

TEST_P(LineInHandOnAFullPipe, IsPrintedOnce) {
    const InHandCase& c = GetParam();
    // A first line that leaves the pipe less room than the second needs.
    const size_t overhead = emit_event_line("alice", "").size() + 1;
    const SlowMsg first{"alice", std::string(4000 - overhead, 'f')};
    const SlowMsg second{"bob", std::string(100, 's')};
    ASSERT_EQ(emit_event_line(first.from, first.body).size() + 1, 4000u);
    ASSERT_TRUE(spool_message("quarn", first.from, first.body, vykery_dir()));
    auto poll = start_poll();
    ASSERT_TRUE(poll);
    ASSERT_TRUE(test::wait_for([&] { return pending() == 0; })) << "the first line was not printed";
    const uint16_t port = test::registered_port("quarn");
    ASSERT_NE(port, 0);

    std::optional<sql::Db> locker;
    std::optional<sql::Transaction> lock;
    if (c.then == InHandFate::spool_locked) {
        auto db = open_spool("quarn", vykery_dir());
        ASSERT_TRUE(db) << db.error();
        locker.emplace(std::move(*db));
        auto tx = sql::Transaction::begin(*locker);
        ASSERT_TRUE(tx) << tx.error();
        lock.emplace(std::move(*tx));
    }
    test::RunResult sent;
    {
        std::jthread sender = send_in_background(second, sent);
        ASSERT_TRUE(test::wait_for([&] { return frame_in_hand_at(port); })) << poll->err();
        if (c.then == InHandFate::poll_stopped) poll->signal(SIGSTOP);
        if (c.then == InHandFate::spool_locked) {
            // Its sender resets the connection as it gives up; then it spools, once the lock is free.
            EXPECT_TRUE(test::wait_for([&] { return !connection_open_at(port); }));
            lock.reset();
        }
    }
    if (c.then == InHandFate::poll_stopped) poll->signal(SIGCONT);
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.err, "");

    std::string out;
    EXPECT_TRUE(test::wait_for([&] {
        out += poll->read_available();
        return printed(out, second) && pending() == 0;
    })) << poll->err();
    poll->signal(SIGTERM);
    ASSERT_EQ(poll->wait(), 0) << poll->err();
    out += poll->read_available();
    for (const auto& [from, n] : test::copies(std::vector<SlowMsg>{first, second}, out)) EXPECT_EQ(n, 1) << from;
}

INSTANTIATE_TEST_SUITE_P(Cases, LineInHandOnAFullPipe,
                         ::testing::Values(InHandCase{"taken_over", InHandFate::taken_over},
                                           InHandCase{"spool_locked", InHandFate::spool_locked},
                                           InHandCase{"poll_stopped", InHandFate::poll_stopped}),
                         test::CaseName{});

// ---- a kill while a slow reader takes rows of the spool ----

// Lines the poll prints from its spool to a reader that takes them a little at a time: rows it took
// over from their senders, or rows spooled before it started. A kill after a few of them are out
// shows again at most the line it came at, not every line of the drain's batch.
enum class RowsFrom { spool, taken_over };
struct KilledDrainCase {
    const char* name;
    RowsFrom from;
};
void PrintTo(const KilledDrainCase& c, std::ostream* os) { *os << c.name; }

class KilledDrain : public SlowReaderFixture {
protected:
    // Kills `poll`, whose output so far is `first`, lets the next poll print what is left, read as
    // fast as it writes, and counts the messages printed more than once; each is printed.
    int duplicates_after_a_kill(const std::vector<SlowMsg>& msgs, std::unique_ptr<Child> poll, std::string first) {
        poll->signal(SIGKILL);
        EXPECT_EQ(poll->wait(), 128 + SIGKILL);
        first += poll->read_available();
        poll.reset();
        auto next = start_poll();
        if (!next) return -1;
        std::string second;
        EXPECT_TRUE(test::wait_for([&] {
            second += next->read_available();
            return pending() == 0;
        })) << next->err();
        next->signal(SIGTERM);
        EXPECT_EQ(next->wait(), 0) << next->err();
        second += next->read_available();
        int duplicates = 0;
        for (const auto& m : msgs) {
            int n = 0;
            for (const std::string* out : {&first, &second})
                for (const auto& line : test::whole_lines(*out)) n += line == emit_event_line(m.from, m.body) ? 1 : 0;
            EXPECT_GE(n, 1) << m.from;
            duplicates += std::max(n - 1, 0);
        }
        return duplicates;
    }
};

class KillWhileSlowDrain : public KilledDrain, public ::testing::WithParamInterface<KilledDrainCase> {};

TEST_P(KillWhileSlowDrain, ShowsAtMostOneLineAgain) {
    std::vector<SlowMsg> msgs;
    for (int i = 0; i < 10; ++i)
        msgs.push_back({fmt::format("sender-{}", i), fmt::format("{}:{}", i, std::string(20000, static_cast<char>('a' + i)))});
    if (GetParam().from == RowsFrom::spool) {
        for (const auto& m : msgs) ASSERT_TRUE(spool_message("quarn", m.from, m.body, vykery_dir()));
    }
    auto poll = start_poll();  // nobody reads it yet
    ASSERT_TRUE(poll);
    if (GetParam().from == RowsFrom::taken_over) {
        std::vector<test::RunResult> results(msgs.size());
        {
            std::vector<std::jthread> senders;
            for (size_t i = 0; i < msgs.size(); ++i) senders.push_back(send_in_background(msgs[i], results[i]));
        }
        for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    // The reader takes 8 KiB every 125 ms; the poll is killed once five lines are out whole.
    std::string first;
    const auto give_up = Clock::now() + 60s;  // the hang guard
    while (test::whole_lines(first).size() < 5 && Clock::now() < give_up) {
        first += poll->read_some(8192, 125ms);
        std::this_thread::sleep_for(125ms);  // the reader's pace: the schedule, not a wait
    }
    EXPECT_LE(duplicates_after_a_kill(msgs, std::move(poll), first), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, KillWhileSlowDrain,
                         ::testing::Values(KilledDrainCase{"spooled_before", RowsFrom::spool},
                                           KilledDrainCase{"taken_over", RowsFrom::taken_over}),
                         test::CaseName{});

// A reader that takes a few lines of the spool's drain, then stops: the poll marks the lines out
// before its write waits for room, so a kill while it waits shows again only the line that waited,
// not every line since the batch's last mark.
TEST_F(KilledDrain, WhileItsWriteWaitsShowsAtMostThatLineAgain) {
    std::vector<SlowMsg> msgs;  // one batch, far more than the pipe holds
    for (int i = 0; i < 16; ++i) msgs.push_back({fmt::format("sender-{}", i), fmt::format("{}:{}", i, std::string(600, 'x'))});
    for (const auto& m : msgs) ASSERT_TRUE(spool_message("quarn", m.from, m.body, vykery_dir()));
    auto poll = start_poll();
    ASSERT_TRUE(poll);
    std::string first;
    for (int i = 0; i < 3; ++i) {
        const auto line = poll->read_line();
        ASSERT_TRUE(line) << poll->err();
        first += *line + "\n";
    }
    // The line after the one its pipe holds waits: what went out is marked before that wait, not
    // once the batch ends.
    EXPECT_TRUE(test::wait_for([&] { return pending() <= static_cast<int64_t>(msgs.size()) - 4; })) << pending();
    EXPECT_LE(duplicates_after_a_kill(msgs, std::move(poll), first), 1);
}

// ---- a handoff after frames were taken over ----

// The poll took frames over (the one whose line it writes held, claimed by it, those behind it
// free once their senders were told), then hands off to its successor while another process
// holds the spool's lock, so the mark of the line it finished is still to make. The poll lives on
// until its successor ends, so a row it left claimed would be hidden from every other consumer all
// that time: it settles its rows before the successor starts, waiting for the lock as every other
// process does.
class HandoffAfterTakeOvers : public SlowReaderFixture {
protected:
    HandoffAfterTakeOvers() : cfg_("CLAUDE_CONFIG_DIR", (tmp() / "cfg").string()) {}
    fs::path started() const { return tmp() / "successor-started"; }
    fs::path go() const { return tmp() / "successor-may-end"; }
    // From now on the poll finds a successor to hand off to: one that says it started, then waits
    // until the test lets it end.
    void offer_successor() const {
        const fs::path install = tmp() / "install";
        test::write_file(install / "vyk", fmt::format("#!/bin/sh\n: > '{}'\nwhile [ ! -e '{}' ]; do sleep 0.02; done\nexit 7\n",
                                                      started().string(), go().string()));
        ASSERT_EQ(::chmod((install / "vyk").c_str(), 0755), 0);
        test::write_file(tmp() / "cfg" / "plugins" / "installed_plugins.json",
                         R"({"plugins":{"qel@dravet":[{"installPath":")" + install.string() + R"("}]}})");
    }
    // The senders of what a drain of everything by this (other) process takes.
    static std::vector<std::string> other_consumer_takes() {
        std::vector<std::string> from;
        const auto take = [&](const Delivery& d) {
            from.push_back(d.from);
            return true;
        };
        const auto n = drain_into("quarn", Consume::all, SpoolRows::any, take, vykery_dir());
        EXPECT_TRUE(n) << n.error();
        std::sort(from.begin(), from.end());
        return from;
    }

    // Fills its pipe with a large line taken over, then takes over the small lines sent behind it.
    void take_over_a_large_line_and(const std::vector<SlowMsg>& small, const SlowMsg& large, Child& poll) {
        std::vector<test::RunResult> results(1 + small.size());
        {
            std::vector<std::jthread> senders;
            senders.push_back(send_in_background(large, results[0]));
            ASSERT_TRUE(test::wait_for([&] { return poll.stdout_full(); }));
            for (size_t i = 0; i < small.size(); ++i) senders.push_back(send_in_background(small[i], results[i + 1]));
        }
        for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(pending(), static_cast<int64_t>(1 + small.size()));  // each taken over
        // Only the line in hand stays the poll's: the others are let go just after their senders were told.
        EXPECT_TRUE(test::wait_for([&] { return held_rows() == std::vector<std::string>{large.from}; }))
            << fmt::format("{}", fmt::join(held_rows(), " "));
    }
    // The senders of the pending rows someone claims.
    static std::vector<std::string> held_rows() {
        std::vector<std::string> from;
        auto db = sql::Db::open(vykery_dir() / "quarn" / "spool.db");
        EXPECT_TRUE(db) << db.error();
        if (!db) return from;
        auto st = sql::Stmt::prepare(*db, "SELECT from_id FROM messages WHERE delivered = 0 AND claim IS NOT NULL ORDER BY id");
        EXPECT_TRUE(st) << st.error();
        if (!st) return from;
        for (auto row = st->step(); row && *row; row = st->step()) from.push_back(st->column_text(0));
        return from;
    }
    // The spool's write lock, held by the test as another writer would hold it, until
    // `let_the_spool_go`.
    void hold_the_spool() {
        auto db = open_spool("quarn", vykery_dir());
        ASSERT_TRUE(db) << db.error();
        locker_.emplace(std::move(*db));
        auto tx = sql::Transaction::begin(*locker_);
        ASSERT_TRUE(tx) << tx.error();
        lock_.emplace(std::move(*tx));
    }
    void let_the_spool_go() { lock_.reset(); }

    test::ScopedEnv cfg_;
    std::optional<sql::Db> locker_;
    std::optional<sql::Transaction> lock_;  // after its connection: let go first
};

TEST_F(HandoffAfterTakeOvers, LeavesTheirRowsFreeForTheSuccessor) {
    auto poll = start_poll();  // nobody reads it yet: the large line fills its pipe
    ASSERT_TRUE(poll);
    const SlowMsg large{"alice", "large:" + std::string(20000, 'L')};
    const std::vector<SlowMsg> small{{"bob", "small b"}, {"carol", "small c"}, {"dave", "small d"}};
    take_over_a_large_line_and(small, large, *poll);
    if (HasFatalFailure()) return;

    offer_successor();
    ASSERT_NO_FATAL_FAILURE(hold_the_spool());
    // The reader resumes: the large line goes out, then the poll hands off (its row withdrawn).
    std::string out;
    ASSERT_TRUE(test::wait_for([&] {
        out += poll->read_available();
        return printed(out, large) && !lookup_address("quarn", vykery_dir());
    })) << poll->err();
    // The lock is held a moment longer than the poll's own wait for it; then it is free.
    (void)test::wait_for([&] { return fs::exists(started()); }, 1s);
    let_the_spool_go();
    ASSERT_TRUE(test::wait_for([&] { return fs::exists(started()); })) << poll->err();

    // While the poll waits for its successor, what it took over is anyone's; the large line,
    // printed, is not shown again.
    EXPECT_EQ(other_consumer_takes(), (std::vector<std::string>{"bob", "carol", "dave"}));
    EXPECT_EQ(pending(), 0);
    test::write_file(go(), "");
    EXPECT_EQ(poll->wait(), 7) << poll->err();
    out += poll->read_available();
    EXPECT_EQ(test::copies(std::vector<SlowMsg>{large}, out).at("alice"), 1);
}

// The lock is held longer than the poll waits for it: the row of the line it finished stays the
// poll's, its mark not made, so the handoff is put off, said once, and the poll listens again; a
// later pass, the lock free, settles it and hands off.
TEST_F(HandoffAfterTakeOvers, IsPutOffWhileTheirRowsCannotBeReleased) {
    auto poll = start_poll();
    ASSERT_TRUE(poll);
    const SlowMsg large{"alice", "large:" + std::string(20000, 'L')};
    const std::vector<SlowMsg> small{{"bob", "small b"}, {"carol", "small c"}};
    take_over_a_large_line_and(small, large, *poll);
    if (HasFatalFailure()) return;

    offer_successor();
    ASSERT_NO_FATAL_FAILURE(hold_the_spool());
    std::string out;
    ASSERT_TRUE(test::wait_for([&] {
        out += poll->read_available();
        return poll->err().find("put off") != std::string::npos;
    }, 60s)) << poll->err();
    const std::string said = poll->err();
    EXPECT_EQ(said, fmt::format("[vyk] handoff to {} put off: {}: database is locked; continuing\n",
                                (tmp() / "install" / "vyk").string(), test::as_text(vykery_dir() / "quarn" / "spool.db").string()));
    EXPECT_FALSE(fs::exists(started()));
    // It listens again meanwhile, then tries again: the lock is let go as it waits for it.
    EXPECT_TRUE(test::wait_for([&] {
        out += poll->read_available();
        return lookup_pid("quarn", vykery_dir()) == uint32_t(poll->pid());
    }));
    EXPECT_TRUE(test::wait_for([&] {
        out += poll->read_available();
        return !lookup_address("quarn", vykery_dir());
    }));
    let_the_spool_go();
    ASSERT_TRUE(test::wait_for([&] {
        out += poll->read_available();
        return fs::exists(started());
    })) << poll->err();

    EXPECT_EQ(other_consumer_takes(), (std::vector<std::string>{"bob", "carol"}));
    EXPECT_EQ(pending(), 0);
    test::write_file(go(), "");
    EXPECT_EQ(poll->wait(), 7) << poll->err();
    out += poll->read_available();
    EXPECT_EQ(test::copies(std::vector<SlowMsg>{large}, out).at("alice"), 1);
    EXPECT_EQ(poll->err(), said);
}

// A release that fails for another reason (here the spool's log cannot be written) puts the
// handoff off all the same: handed off, the row would stay the poll's for its successor's life.
TEST_F(HandoffAfterTakeOvers, IsPutOffWhileTheSpoolFails) {
    auto poll = start_poll();
    ASSERT_TRUE(poll);
    const SlowMsg large{"alice", "large:" + std::string(20000, 'L')};
    take_over_a_large_line_and({}, large, *poll);
    if (HasFatalFailure()) return;
    test::ImmutableFile frozen(vykery_dir() / "quarn" / "spool.db-wal");
    if (!frozen.set()) GTEST_SKIP() << "the immutable attribute cannot be set here";

    offer_successor();
    std::string out;
    const std::string put_off = fmt::format("[vyk] handoff to {} put off: {}: disk I/O error; continuing\n",
                                            (tmp() / "install" / "vyk").string(),
                                            test::as_text(vykery_dir() / "quarn" / "spool.db").string());
    ASSERT_TRUE(test::wait_for([&] {
        out += poll->read_available();
        return poll->err().find(put_off) != std::string::npos || fs::exists(started());
    }, 60s)) << poll->err();
    EXPECT_FALSE(fs::exists(started())) << "handed off with the row it printed still claimed";
    ASSERT_TRUE(frozen.release());
    ASSERT_TRUE(test::wait_for([&] {
        out += poll->read_available();
        return fs::exists(started());
    })) << poll->err();

    EXPECT_EQ(other_consumer_takes(), std::vector<std::string>{});  // its printed row, marked at last
    EXPECT_EQ(pending(), 0);
    test::write_file(go(), "");
    EXPECT_EQ(poll->wait(), 7) << poll->err();
    out += poll->read_available();
    EXPECT_EQ(test::copies(std::vector<SlowMsg>{large}, out).at("alice"), 1);
}

}  // namespace
}  // namespace vyk
