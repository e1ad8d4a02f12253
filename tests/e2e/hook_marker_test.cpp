// The message hooks skip the spool when nothing was spooled since a hook last looked; senders
// racing the hooks must never leave a message that no hook shows, and a hook killed outright
// after its block is out loses nothing.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "messaging/spool.h"
#include "support/child.h"
#include "support/hook_helpers.h"
#include "support/perch_helpers.h"

namespace vyk {
namespace {

using test::make_perch;

class HookMarker : public test::HookTest {
protected:
    HookMarker() { make_perch({.id = "quarn", .session_id = "s-1", .parent_pid = host()}); }

    // Long enough that a block holds only some of a round's messages: the rest wait for the next.
    static std::string body(int k, int i) { return fmt::format("race-{}-{}-end {}", k, i, std::string(800, '.')); }
    static std::string tag(int k, int i) { return fmt::format("race-{}-{}-end", k, i); }
    std::string check() const {
        return hook({"hook-check"}, R"({"session_id":"s-1","hook_event_name":"PreToolUse","tool_name":"Bash"})").std_out;
    }
    // Hooks until one shows nothing (each leaves what did not fit for the next), then a
    // `poll --once` for every ordinary row still pending: what the hooks left behind.
    void drain(std::string& hooks, std::string& polled) const {
        for (int i = 0; i < 50; ++i) {
            const std::string out = check();
            if (out.empty()) break;
            hooks += out;
        }
        while (pending_count_non_deferred("quarn", vykery_dir()).value() > 0)
            polled += hook({"poll", "quarn", "--once"}, "").std_out;
    }
    static size_t times(const std::string& text, const std::string& needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
};

// Rounds of senders racing two hooks; after each round, hooks alone must show what is left: a
// message the marker hid from them would wait for a poll.
TEST_F(HookMarker, SendersRacingHooksLeaveNoMessageTheHooksDoNotShow) {
    constexpr int kRounds = 10, kSenders = 3, kPerSender = 8;
    std::string shown, polled;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> sending{true};
        std::mutex m;
        std::vector<std::thread> hooks;
        for (int h = 0; h < 2; ++h)
            hooks.emplace_back([&] {
                while (sending) {
                    const std::string out = check();
                    const std::lock_guard lock(m);
                    shown += out;
                }
            });
        std::vector<std::thread> senders;
        for (int k = 0; k < kSenders; ++k)
            senders.emplace_back([&, k] {
                for (int i = 0; i < kPerSender; ++i)
                    hook({"send", "quarn", fmt::format("w{}", k)}, body(k, round * kPerSender + i));
            });
        for (auto& t : senders) t.join();
        sending = false;
        for (auto& t : hooks) t.join();
        std::string after;
        drain(after, polled);
        shown += after;
    }
    for (int k = 0; k < kSenders; ++k)
        for (int i = 0; i < kRounds * kPerSender; ++i) {
            EXPECT_EQ(times(shown, tag(k, i)), 1u) << tag(k, i);
            EXPECT_EQ(times(polled, tag(k, i)), 0u) << tag(k, i) << " was left for the poll";
        }
    EXPECT_EQ(pending_count("quarn", vykery_dir()).value(), 0);
    EXPECT_EQ(check(), "") << "nothing pending: the hook stays silent";
}

// Killed between its claim and its exit (the block is out; the commit may or may not have
// happened): every message is shown once or twice, never lost.
TEST_F(HookMarker, AHookKilledAfterItsBlockIsOutLosesNothing) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(spool_message("quarn", "bob", body(0, i), vykery_dir()));
    std::string shown;
    {
        // No input: the hook finds the perch by its host process, this test's.
        test::ChildOptions o;
        o.cwd = project();
        test::Child hook(test::vyk_argv({"hook-check"}), o);
        const auto line = hook.read_line();
        ASSERT_TRUE(line) << hook.err();
        hook.signal(SIGKILL);
        (void)hook.wait();
        shown += *line;
    }
    std::string after, polled;
    drain(after, polled);
    shown += after;
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(times(shown, tag(0, i)), 1u) << tag(0, i);
        EXPECT_LE(times(shown, tag(0, i)), 2u) << tag(0, i);
        EXPECT_EQ(times(polled, tag(0, i)), 0u) << tag(0, i) << " was hidden from the hooks";
    }
    EXPECT_EQ(pending_count("quarn", vykery_dir()).value(), 0);
}

}  // namespace
}  // namespace vyk
