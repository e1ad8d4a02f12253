// The message hooks skip the spool when nothing was spooled since a hook last looked; senders
// racing the hooks must never leave a message that no hook shows, and a hook killed outright
// after its block is out loses nothing.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "messaging/spool.h"
#include "messaging/spool_marker.h"
#include "perch/registry.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/fork_helpers.h"
#include "support/hook_helpers.h"
#include "support/perch_helpers.h"
#include "sys/fd.h"
#include "sys/spawn.h"

extern char** environ;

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

// The marker cases, end to end: rows left without any marker, something other than a regular file
// at the marker's name, and two hooks of which one is killed between its take and its commit. In
// each, every message sent is shown by a hook or a poll exactly once, none waits for a poll that
// hooks should have shown, every command finishes, and a link's target is never touched.
class MarkerCases;
struct MarkerCase {
    const char* name;
    void (*run)(MarkerCases& t);
};
void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

// What can stand at the marker's name instead of a regular file.
enum class Obstacle { fifo, link_to_a_file, link_to_nothing, directory };

class MarkerCases : public HookMarker, public ::testing::WithParamInterface<MarkerCase> {
public:
    using test::HomeTest::tmp;
    using test::HookTest::hook;
    using test::HookTest::start_input;
    static constexpr auto kHangGuard = std::chrono::seconds(30);
    fs::path marker() const { return has_messages_file("quarn"); }
    fs::path outside() const { return tmp() / "precious"; }
    fs::path nowhere() const { return tmp() / "nowhere"; }

    std::vector<std::string> sent;  // the tags of every message sent
    std::string shown;              // what hooks and polls printed

    // `vyk send quarn <from> [extra]` of a body carrying `tag`; it must finish and commit.
    void send(const std::string& tag, const std::string& from, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"send", "quarn", from};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunOutcome r = hook(args, tag + " " + std::string(800, '.'), {}, kHangGuard);
        EXPECT_EQ(r.std_err, "") << tag;
    }
    void note_sent(const std::string& tag) { sent.push_back(tag); }
    // Puts `kind` at the marker's name, replacing whatever is there.
    void obstruct(Obstacle kind) {
        std::error_code ec;
        fs::remove_all(marker(), ec);
        switch (kind) {
            case Obstacle::fifo: ASSERT_EQ(::mkfifo(marker().c_str(), 0644), 0); break;
            case Obstacle::link_to_a_file: fs::create_symlink(outside(), marker()); break;
            case Obstacle::link_to_nothing: fs::create_symlink(nowhere(), marker()); break;
            case Obstacle::directory: fs::create_directory(marker()); break;
        }
    }
    // Every command that writes the marker, each meeting `kind` there.
    void commands_past(Obstacle kind) {
        // Two senders at once: neither blocks inside its transaction, neither locks the other out.
        obstruct(kind);
        std::thread second([&] { send("past-2-end", "bob"); });
        send("past-1-end", "alice");
        second.join();
        for (const char* t : {"past-1-end", "past-2-end"}) note_sent(t);
        EXPECT_EQ(pending_count("quarn", vykery_dir()).value(), 2);
        obstruct(kind);
        send("past-3-end", "carol", {"--deferred"});
        note_sent("past-3-end");
        // Taking the perch up again: a registration, a poll's take-over.
        obstruct(kind);
        hook({"setup", "quarn"}, "", {}, kHangGuard);
        obstruct(kind);
        shown += hook({"poll", "quarn", "--once"}, "", {}, kHangGuard).std_out;
        // A prompt on a version change spools its notice to the perch, then shows it with the rest.
        obstruct(kind);
        test::write_file(home() / "last-seen-version.json", R"({"version":"1.10.14"})");
        const std::string prompt =
            hook({"hook-prompt"}, R"({"session_id":"s-1","hook_event_name":"UserPromptSubmit","prompt":"go"})" "\n", {},
                 kHangGuard)
                .std_out;
        EXPECT_NE(prompt.find("qel-version-changelog"), std::string::npos) << prompt;
        shown += prompt;
        // A streaming poll takes the record over, listens, and ends at SIGTERM.
        obstruct(kind);
        {
            test::ChildOptions o;
            o.cwd = project();
            test::Child poll(test::vyk_argv({"poll", "quarn"}), o);
            EXPECT_TRUE(test::wait_for(
                [&] {
                    return get_pid_from_info(perch_dir("quarn")) == static_cast<uint32_t>(poll.pid()) &&
                           lookup_address("quarn", vykery_dir());
                },
                kHangGuard))
                << poll.err();
            poll.signal(SIGTERM);
            EXPECT_TRUE(poll.wait(kHangGuard)) << "SIGTERM did not end the poll";
        }
        obstruct(kind);
        send("past-4-end", "dave");
        note_sent("past-4-end");
    }
};

// A hook-check whose standard output is a full pipe that nobody reads: once it has taken the marker
// it claims, and its claim cannot commit, for the write of its block never ends.
pid_t start_stuck_hook(const fs::path& input_file, Fd& pipe_read) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -1;
    pipe_read = Fd(p[0]);
    const Fd write_end(p[1]);  // the child's copy is the only one left once it runs
    (void)::fcntl(p[1], F_SETPIPE_SZ, 4096);
    const int flags = ::fcntl(p[1], F_GETFL);
    (void)::fcntl(p[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (::write(p[1], chunk.data(), chunk.size()) > 0) {
    }
    (void)::fcntl(p[1], F_SETFL, flags);
    auto in = open_regular(input_file, O_RDONLY);
    if (!in) return -1;
    SpawnFileActions actions;
    actions.dup2(in->get(), 0);
    actions.dup2(p[1], 1);
    const SpawnAttributes attributes;
    const std::vector<std::string> argv = test::vyk_argv({"hook-check"});
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (actions.error() || attributes.error() ||
        ::posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), environ) != 0)
        return -1;
    return pid;
}

TEST_P(MarkerCases, EveryMessageIsShownOnceAndEveryCommandFinishes) {
    test::write_file(outside(), "keep me");
    GetParam().run(*this);
    std::string polled;
    drain(shown, polled);
    for (const std::string& tag : sent) {
        EXPECT_EQ(times(shown, tag), 1u) << tag;
        EXPECT_EQ(times(polled, tag), 0u) << tag << " was hidden from the hooks";
    }
    EXPECT_EQ(pending_count("quarn", vykery_dir()).value(), 0);
    EXPECT_EQ(check(), "") << "nothing pending: the hook stays silent";
    EXPECT_EQ(test::read_file(outside()), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere())));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerCases,
    ::testing::Values(
        // Rows that no marker names (an older version's soft stop and re-registration, a claim a
        // power loss undid): the session's start looks at its perch's spool.
        MarkerCase{"rows_pending_without_a_marker",
                   [](MarkerCases& t) {
                       t.send("old-1-end", "alice");
                       t.send("old-2-end", "bob", {"--deferred"});
                       for (const char* tag : {"old-1-end", "old-2-end"}) t.note_sent(tag);
                       fs::remove(t.marker());
                       t.hook({"plugin-session-start"}, MarkerCases::start_input("startup", "s-1"));
                   }},
        MarkerCase{"a_fifo_at_the_marker", [](MarkerCases& t) { t.commands_past(Obstacle::fifo); }},
        MarkerCase{"a_link_to_a_file_at_the_marker", [](MarkerCases& t) { t.commands_past(Obstacle::link_to_a_file); }},
        MarkerCase{"a_link_to_nothing_at_the_marker",
                   [](MarkerCases& t) { t.commands_past(Obstacle::link_to_nothing); }},
        MarkerCase{"a_directory_at_the_marker", [](MarkerCases& t) { t.commands_past(Obstacle::directory); }},
        // Hook 1 takes the marker and claims; a row is committed; hook 2 takes its marker and is
        // killed before its claim commits; then hook 1 settles. Hook 1 here is this process.
        MarkerCase{"two_hooks_and_a_kill",
                   [](MarkerCases& t) {
                       t.send("kill-0-end", "alice");
                       t.note_sent("kill-0-end");
                       const MarkerTake first = take_has_messages("quarn");
                       ASSERT_TRUE(first.look);
                       const auto claimed = claim_pending(
                           "quarn",
                           [&](const SpoolRow& r) {
                               t.shown += r.body;
                               return ClaimStep::take;
                           },
                           [] { return true; }, vykery_dir());
                       ASSERT_EQ(claimed.value().marked, 1u);
                       t.send("kill-1-end", "bob");
                       t.note_sent("kill-1-end");
                       const fs::path input = t.tmp() / "input.json";
                       test::write_file(input, R"({"session_id":"s-1","hook_event_name":"PreToolUse","tool_name":"Bash"})");
                       Fd out;
                       const pid_t second = start_stuck_hook(input, out);
                       ASSERT_GT(second, 0);
                       const bool took = test::wait_for([&] { return !fs::exists(fs::symlink_status(t.marker())); },
                                                        MarkerCases::kHangGuard);
                       ::kill(second, SIGKILL);
                       EXPECT_EQ(test::wait_child(second), 128 + SIGKILL);
                       ASSERT_TRUE(took) << "the second hook never took the marker";
                       settle_has_messages("quarn", first, false);
                   }}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
