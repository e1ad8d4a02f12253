// No message is lost, whatever happens to the perch's poll: 8 sender processes deliver to one
// perch whose streaming poll is stopped (SIGTERM) or killed (SIGKILL) at random moments and
// restarted, or runs twice at once. Every message carries a unique text, and the EVENT lines the
// polls print are compared with what was sent.
//
// The counts are bounded; under AddressSanitizer (CI's slow build, possibly on 2 cores) they are
// scaled down so that the suite stays well within its time.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "messaging/event.h"
#include "messaging/spool.h"
#include "perch/registry.h"
#include "support/process_helpers.h"
#include "support/sender_fleet.h"
#include "support/stream_poll.h"
#include "support/support.h"

#include "perch/paths.h"
#if defined(__SANITIZE_ADDRESS__)
#define VYK_SLOW_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYK_SLOW_BUILD 1
#endif
#endif

namespace vyk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef VYK_SLOW_BUILD
constexpr int kPerSender = 60;
#else
constexpr int kPerSender = 500;
#endif
constexpr int kSenders = 8;
const std::string kPerch = "inbox";

std::string sender_id(int k) { return fmt::format("sender-{}", k); }

// Unique per message, with what the envelope must escape and a line break, and a varying length.
std::string message_body(int k, int i) {
    return fmt::format("m{}-{:04} <b a=\"x\">&amp; ünï {}\nline two of {}-{}", k, i, std::string(i % 23, '~'), k, i);
}

// What the poll must print for every message: line -> how often it was printed so far.
class Tally {
public:
    Tally(int senders, int per_sender) {
        for (int k = 0; k < senders; ++k)
            for (int i = 0; i < per_sender; ++i) expected_.emplace(emit_event_line(sender_id(k), message_body(k, i)), 0);
    }
    void add(const std::vector<std::string>& lines) {
        for (const auto& l : lines) {
            auto it = expected_.find(l);
            if (it == expected_.end()) unknown_.push_back(l);
            else ++it->second;
        }
    }
    // How many messages `extra` (not yet added) would leave unseen.
    size_t missing_with(const std::vector<std::string>& extra) const {
        std::set<std::string> now(extra.begin(), extra.end());
        size_t missing = 0;
        for (const auto& [line, n] : expected_) missing += (n == 0 && !now.count(line)) ? 1 : 0;
        return missing;
    }
    size_t missing() const { return missing_with({}); }
    size_t duplicates() const {
        size_t d = 0;
        for (const auto& [line, n] : expected_) d += n > 1 ? static_cast<size_t>(n - 1) : 0;
        return d;
    }
    const std::vector<std::string>& unknown() const { return unknown_; }
    std::string first_missing() const {
        for (const auto& [line, n] : expected_)
            if (n == 0) return line;
        return "";
    }

private:
    std::map<std::string, int> expected_;
    std::vector<std::string> unknown_;
};

class NoLoss : public test::HomeTest {
protected:
    NoLoss() {
        auto r = test::run_vyk({"setup", kPerch});
        EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->std_err : r.error());
    }

    // Until `poll` is listening (its handlers are in place: SIGTERM is a clean stop, not a death).
    static void wait_listening(const test::StreamedPoll& poll) {
        test::wait_for([&] {
            auto pid = lookup_pid(kPerch, vykery_dir());
            return pid && *pid == static_cast<uint32_t>(poll.pid());
        });
    }

    // One last poll takes whatever is still spooled or queued; it is stopped once every message
    // has been printed (or the deadline passed) and its lines join the tally.
    void drain_rest(Tally& tally) {
        test::StreamedPoll last({"poll", kPerch});
        wait_listening(last);
        test::wait_for([&] { return tally.missing_with(last.lines()) == 0; }, 60s);
        last.signal(SIGTERM);
        const auto rc = last.wait();
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(*rc, 0) << last.err();
        tally.add(last.lines());
    }

    // Starts the senders, then starts the poll and ends it with `sig` after a random 10 to 60 ms,
    // again and again until every sender has finished. Returns the number of polls ended so.
    int run_with_interruptions(Tally& tally, int sig, size_t& cut_lines) {
        test::SenderFleet fleet(kPerch, kSenders, kPerSender, sender_id, message_body);
        EXPECT_EQ(fleet.started(), static_cast<size_t>(kSenders));
        const unsigned seed = std::random_device{}();
        ::testing::Test::RecordProperty("seed", static_cast<int>(seed));
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> pause_ms(10, 60);
        fleet.start();
        int rounds = 0;
        const auto give_up = Clock::now() + 240s;
        while (!fleet.done() && Clock::now() < give_up) {
            test::StreamedPoll poll({"poll", kPerch});
            wait_listening(poll);
            // The random moment of the interruption: this is the schedule, not a wait for anything.
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
            poll.signal(sig);
            const auto rc = poll.wait();
            EXPECT_TRUE(rc.has_value()) << "poll did not end after signal " << sig;
            if (!rc) return rounds;
            if (sig == SIGTERM) {
                EXPECT_EQ(*rc, 0) << poll.err();
            }
            if (!poll.partial().empty()) ++cut_lines;
            tally.add(poll.lines());
            ++rounds;
        }
        EXPECT_TRUE(fleet.done()) << "senders still running at the deadline";
        EXPECT_EQ(fleet.failed(), 0) << "a sender could neither send nor spool";
        drain_rest(tally);
        return rounds;
    }
};

TEST_F(NoLoss, PollStoppedAndRestartedAtRandomPrintsEveryMessageExactlyOnce) {
    Tally tally(kSenders, kPerSender);
    size_t cut = 0;
    const int rounds = run_with_interruptions(tally, SIGTERM, cut);
    std::cout << "[no-loss] " << kSenders * kPerSender << " messages, " << rounds << " polls stopped by SIGTERM\n";
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(cut, 0u) << "a stopped poll left a line cut short";
    EXPECT_EQ(tally.missing(), 0u) << "first missing: " << tally.first_missing();
    EXPECT_EQ(tally.duplicates(), 0u);
    EXPECT_TRUE(tally.unknown().empty()) << tally.unknown().front();
    auto pending = pending_count_non_deferred(kPerch, vykery_dir());
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_EQ(*pending, 0);
}

// A kill can come after a line was printed and before its spool row was marked (or its sender
// told): such a message is printed again by the next poll. Duplicates are counted, not failed.
TEST_F(NoLoss, PollKilledAndRestartedAtRandomPrintsEveryMessageAtLeastOnce) {
    Tally tally(kSenders, kPerSender);
    size_t cut = 0;
    const int rounds = run_with_interruptions(tally, SIGKILL, cut);
    const size_t dups = tally.duplicates();
    RecordProperty("duplicates", static_cast<int>(dups));
    RecordProperty("polls_killed", rounds);
    std::cout << "[no-loss] " << kSenders * kPerSender << " messages, " << rounds << " polls killed by SIGKILL, "
              << dups << " printed twice, " << cut << " lines cut by a kill\n";
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(tally.missing(), 0u) << "first missing: " << tally.first_missing();
    EXPECT_TRUE(tally.unknown().empty()) << tally.unknown().front();
}

// Two streaming polls of one perch (a user's mistake): the second takes the registry row, both
// drain the spool. Every message comes out of exactly one of them.
TEST_F(NoLoss, TwoConcurrentPollsShareTheMessagesWithoutLossOrDuplicate) {
    constexpr int per_sender = kPerSender / 2;
    Tally tally(kSenders, per_sender);
    {
        test::SenderFleet fleet(kPerch, kSenders, per_sender, sender_id, message_body);
        fleet.start();
        // Some messages wait in the spool before the polls start, so both drain it at once.
        test::wait_for([&] {
            auto n = pending_count(kPerch, vykery_dir());
            return fleet.done() || (n && *n >= 50);
        });
        test::StreamedPoll a({"poll", kPerch});
        test::StreamedPoll b({"poll", kPerch});
        const bool all = test::wait_for(
            [&] {
                auto both = a.lines();
                const auto lb = b.lines();
                both.insert(both.end(), lb.begin(), lb.end());
                return fleet.done() && tally.missing_with(both) == 0;
            },
            60s);
        EXPECT_TRUE(all) << "not every message was printed";
        EXPECT_EQ(fleet.failed(), 0);
        a.signal(SIGTERM);
        b.signal(SIGTERM);
        EXPECT_EQ(a.wait(), 0) << a.err();
        EXPECT_EQ(b.wait(), 0) << b.err();
        tally.add(a.lines());
        tally.add(b.lines());
        std::cout << "[no-loss] two polls printed " << a.line_count() << " and " << b.line_count() << " lines\n";
    }
    EXPECT_EQ(tally.missing(), 0u) << "first missing: " << tally.first_missing();
    EXPECT_EQ(tally.duplicates(), 0u);
    EXPECT_TRUE(tally.unknown().empty()) << tally.unknown().front();
}

// A reminder set while no poll runs waits in the pulse file; the next poll fires it.
TEST_F(NoLoss, ReminderSetWhileNoPollRunsFiresOnTheNextPoll) {
    auto set = test::run_vyk({"new-alarm", kPerch, "+0m", "look", "at", "<the> build"});
    ASSERT_TRUE(set) << set.error();
    ASSERT_EQ(set->exit_code, 0) << set->std_err;
    test::StreamedPoll poll({"poll", kPerch});
    EXPECT_TRUE(test::wait_for([&] { return poll.line_count() >= 1; }, 30s)) << poll.err();
    poll.signal(SIGTERM);
    EXPECT_EQ(poll.wait(), 0) << poll.err();
    const auto lines = poll.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("look at &lt;the&gt; build"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].rfind("<EVENT ", 0), 0u) << lines[0];

    // Fired once: a second poll finds nothing.
    test::StreamedPoll again({"poll", kPerch});
    auto ping = test::run_vyk({"send", kPerch}, [] {
        RunOptions o;
        o.stdin_bytes = "ping";
        return o;
    }());
    ASSERT_TRUE(ping && ping->exit_code == 0);
    EXPECT_TRUE(test::wait_for([&] { return again.line_count() >= 1; }, 30s)) << again.err();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0);
    EXPECT_EQ(again.lines(), std::vector<std::string>{emit_event_line("", "ping")});
}

}  // namespace
}  // namespace vyk
