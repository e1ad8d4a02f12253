// `send`, `reply` and `ring` through the built binary, against a real loopback listener (held in
// this test process) and real spools.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "messaging/frame.h"
#include "messaging/listener.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "perch/registry.h"
#include "support/case_name.h"
#include "support/process_helpers.h"
#include "support/stream_poll.h"
#include "support/support.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;

class Messaging : public test::HomeTest {
protected:
    static RunOutcome vyk(const std::vector<std::string>& args, const std::string& input) {
        RunOptions options;
        options.stdin_bytes = input;
        auto r = test::run_vyk(args, options);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : RunOutcome{};
    }
    static std::future<RunOutcome> vyk_async(std::vector<std::string> args, std::string input) {
        return std::async(std::launch::async, [args = std::move(args), input = std::move(input)] {
            return vyk(args, input);
        });
    }
    // The next payload the listener receives, within 20 s, as it came over the wire.
    static std::optional<std::string> receive(Listener& l) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto p = l.blocking_until(deadline)) {
                l.acknowledge();  // the sender waits for this before it ends
                return encode_payload(p->from, p->body);
            }
        }
        return std::nullopt;
    }
    static std::vector<SpoolRow> spooled(const std::string& id) {
        auto rows = peek_all(id, vykery_dir());
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<SpoolRow>{};
    }
};

struct SenderCase {
    std::vector<std::string> args;  // after "send target"
    std::string payload;            // what the listener receives for the body "hi\nthere\n"
};

void PrintTo(const SenderCase& c, std::ostream* os) {
    *os << "send target";
    for (const auto& a : c.args) *os << ' ' << a;
}

class SendOverTcp : public Messaging, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(SendOverTcp, OneFrameWithTheChosenSender) {
    auto listener = Listener::bind("target", 500ms);
    ASSERT_TRUE(listener) << listener.error();
    std::vector<std::string> args{"send", "target"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    auto run = vyk_async(args, "hi\nthere\n");
    EXPECT_EQ(receive(*listener), GetParam().payload);
    const RunOutcome r = run.get();
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_EQ(r.std_out, "");
    EXPECT_EQ(r.std_err, "");
    EXPECT_TRUE(spooled("target").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Senders, SendOverTcp,
    ::testing::Values(SenderCase{{"alice"}, "__REPLY_TO__:alice\nhi\nthere\n"},
                      SenderCase{{"alice", "--reply-to", "bob"}, "__REPLY_TO__:bob\nhi\nthere\n"},
                      SenderCase{{"--reply-to", "bob"}, "__REPLY_TO__:bob\nhi\nthere\n"},
                      SenderCase{{}, "hi\nthere\n"}));

TEST_F(Messaging, DeliverAliasSpoolsWhenNobodyListens) {
    auto r = vyk({"deliver", "target", "alice"}, "one line\n\n");
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_EQ(r.std_err, "");
    const auto rows = spooled("target");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "alice");
    EXPECT_EQ(rows[0].body, "one line\n");  // only one trailing newline goes
    EXPECT_TRUE(fs::exists(perch_dir("target") / ".has-messages"));
}

TEST_F(Messaging, DeferredSpoolsWithoutWakingTheListener) {
    auto listener = Listener::bind("target", 500ms);
    ASSERT_TRUE(listener) << listener.error();
    auto r = vyk({"send", "target", "alice", "--deferred"}, "later");
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_FALSE(listener->blocking_until(std::chrono::steady_clock::now()));
    EXPECT_EQ(*pending_count("target", vykery_dir()), 1);
    EXPECT_EQ(*pending_count_non_deferred("target", vykery_dir()), 0);
    EXPECT_EQ(spooled("target").at(0).body, "later");
}

TEST_F(Messaging, ReplySaysItIsDeprecatedThenSends) {
    auto r = vyk({"reply", "alice", "me"}, "thanks\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.std_err, "reply is deprecated: use `send SENDER --reply-to MY_ID` instead\n");
    const auto rows = spooled("alice");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "me");
    EXPECT_EQ(rows[0].body, "thanks");
}

TEST_F(Messaging, BodyLimitIsTheFrameLimit) {
    // At the limit with the newline that is removed: accepted; one byte more: refused.
    const std::string at_limit(kMaxFrameBytes, 'x');
    EXPECT_EQ(vyk({"send", "big"}, at_limit + "\n").exit_code, 0);
    EXPECT_EQ(spooled("big").at(0).body.size(), size_t{kMaxFrameBytes});

    auto r = vyk({"send", "bigger"}, at_limit + "xx");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.std_err, "Message too large: 16777218 bytes\n");
    EXPECT_FALSE(fs::exists(vykery_dir() / "bigger"));
}

TEST_F(Messaging, RefusesWhatCannotGoOut) {
    auto bad = vyk({"send", "target"}, "caf\xC3(\n");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.std_err, "Message is not valid UTF-8\n");
    EXPECT_FALSE(fs::exists(vykery_dir() / "target"));

    // No listener and a spool that cannot be made: neither sent nor spooled.
    test::write_file(vykery_dir() / "blocked", "a file where the perch directory would be");
    for (const char* deferred : {"", "--deferred"}) {
        std::vector<std::string> args{"send", "blocked"};
        if (*deferred) args.emplace_back(deferred);
        auto r = vyk(args, "hello");
        EXPECT_EQ(r.exit_code, 1) << deferred;
        EXPECT_EQ(r.std_err.rfind("send to blocked failed: ", 0), 0u) << r.std_err;
        EXPECT_EQ(std::count(r.std_err.begin(), r.std_err.end(), '\n'), 1) << r.std_err;
    }
}

// The target answers the ring from a second process, by `send` to the ring's own perch.
TEST_F(Messaging, RingIsAnsweredOverTcpAndLeavesNothingBehind) {
    auto target = Listener::bind("target", 500ms);
    ASSERT_TRUE(target) << target.error();
    auto ring = vyk_async({"ask", "target"}, "what time is it?\n");

    const auto question = receive(*target);
    ASSERT_TRUE(question);
    const Delivery d = split_payload(*question, PayloadKind::frame);
    EXPECT_EQ(d.body, "what time is it?");
    ASSERT_EQ(d.from.rfind("ring-", 0), 0u) << d.from;
    EXPECT_TRUE(lookup_address(d.from, vykery_dir()));

    auto answer = vyk({"send", d.from, "target"}, "tea time\n");
    EXPECT_EQ(answer.exit_code, 0) << answer.std_err;
    const RunOutcome r = ring.get();
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_EQ(r.std_out, "tea time\n");
    EXPECT_EQ(r.std_err, "");
    EXPECT_FALSE(fs::exists(vykery_dir() / d.from));
    EXPECT_FALSE(lookup_address(d.from, vykery_dir()));
}

TEST_F(Messaging, RingFromANamedPerchTakesTheAnswerFromItsSpool) {
    auto target = Listener::bind("target", 500ms);
    ASSERT_TRUE(target) << target.error();
    auto ring = vyk_async({"ring", "target", "asker"}, "ping");
    const auto question = receive(*target);
    ASSERT_TRUE(question);
    EXPECT_EQ(*question, "__REPLY_TO__:asker\nping\n");

    ASSERT_TRUE(spool_message("asker", "target", "pong", vykery_dir()));
    const RunOutcome r = ring.get();
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_EQ(r.std_out, "pong\n");
    EXPECT_TRUE(spooled("asker").empty());
    EXPECT_TRUE(fs::exists(vykery_dir() / "asker"));  // a named perch is not the ring's to remove
    EXPECT_FALSE(lookup_address("asker", vykery_dir()));
}

// What answers a ring from the named perch "alice" to "carol", and what stays in alice's spool for
// her own poll and hooks.
struct Note {
    std::string from, body;
    bool operator==(const Note&) const = default;
};
void PrintTo(const Note& n, std::ostream* os) { *os << n.from << ": " << n.body; }

struct RingAnswerCase {
    const char* name;
    std::vector<Note> spooled_before;  // in alice's spool before the question
    std::vector<Note> sent_during;     // sent to alice by `vyk send` while the ring waits (TCP)
    std::vector<Note> spooled_during;  // put in alice's spool while the ring waits
    bool answer_spooled;               // carol's answer lands in the spool, not over TCP
    std::vector<Note> left;            // alice's pending rows at the end
};
void PrintTo(const RingAnswerCase& c, std::ostream* os) { *os << c.name; }

class RingAnswer : public Messaging, public ::testing::WithParamInterface<RingAnswerCase> {
protected:
    static std::vector<Note> pending(const std::string& id) {
        std::vector<Note> out;
        for (const SpoolRow& r : spooled(id)) out.push_back({r.from_id, r.body});
        return out;
    }
};

TEST_P(RingAnswer, OnlyTheTargetsLaterMessageAnswersAndTheRestStays) {
    const RingAnswerCase& c = GetParam();
    for (const Note& n : c.spooled_before) ASSERT_TRUE(spool_message("alice", n.from, n.body, vykery_dir()));
    auto carol = Listener::bind("carol", 500ms);
    ASSERT_TRUE(carol) << carol.error();
    auto ring = vyk_async({"ring", "carol", "alice"}, "are you there?");
    const auto question = receive(*carol);
    ASSERT_TRUE(question);
    EXPECT_EQ(*question, "__REPLY_TO__:alice\nare you there?\n");

    for (const Note& n : c.sent_during) EXPECT_EQ(vyk({"send", "alice", n.from}, n.body).exit_code, 0);
    for (const Note& n : c.spooled_during) ASSERT_TRUE(spool_message("alice", n.from, n.body, vykery_dir()));
    if (c.answer_spooled) ASSERT_TRUE(spool_message("alice", "carol", "the answer", vykery_dir()));
    else EXPECT_EQ(vyk({"send", "alice", "carol"}, "the answer").exit_code, 0);

    const RunOutcome r = ring.get();
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_EQ(r.std_out, "the answer\n");
    EXPECT_EQ(r.std_err, "");
    EXPECT_EQ(pending("alice"), c.left);
    EXPECT_FALSE(lookup_address("alice", vykery_dir()));  // no poll of alice ran: the row goes
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RingAnswer,
    ::testing::Values(
        RingAnswerCase{"an_old_note_from_another", {{"bob", "an old note"}}, {}, {}, true, {{"bob", "an old note"}}},
        RingAnswerCase{"an_old_note_from_the_target", {{"carol", "an earlier note"}}, {}, {}, true,
                       {{"carol", "an earlier note"}}},
        RingAnswerCase{"another_sender_over_tcp", {}, {{"bob", "meanwhile"}}, {}, false, {{"bob", "meanwhile"}}},
        RingAnswerCase{"another_sender_spooled", {}, {}, {{"bob", "spooled meanwhile"}}, true,
                       {{"bob", "spooled meanwhile"}}},
        RingAnswerCase{"the_target_over_tcp", {}, {}, {}, false, {}},
        RingAnswerCase{"the_target_spooled", {}, {}, {}, true, {}}),
    test::CaseName{});

// A ring's own throwaway perch is removed at the end, unless someone else's message reached it:
// that message stays in its spool.
TEST_F(Messaging, TemporaryRingPerchKeepsWhatOthersSentIt) {
    auto carol = Listener::bind("carol", 500ms);
    ASSERT_TRUE(carol) << carol.error();
    auto ring = vyk_async({"ring", "carol"}, "are you there?");
    const auto question = receive(*carol);
    ASSERT_TRUE(question);
    const std::string perch = split_payload(*question, PayloadKind::frame).from;
    ASSERT_EQ(perch.rfind("ring-", 0), 0u) << perch;
    EXPECT_EQ(vyk({"send", perch, "bob"}, "not for the ring").exit_code, 0);
    EXPECT_EQ(vyk({"send", perch, "carol"}, "the answer").exit_code, 0);
    const RunOutcome r = ring.get();
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_EQ(r.std_out, "the answer\n");
    const auto left = spooled(perch);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].from_id, "bob");
    EXPECT_EQ(left[0].body, "not for the ring");
    EXPECT_FALSE(lookup_address(perch, vykery_dir()));
}

// A ring from a perch whose poll runs borrows the poll's registry row for its wait and gives it
// back as it was; what others sent meanwhile reaches that poll.
TEST_F(Messaging, RingFromAPolledPerchGivesThePollsRowBack) {
    test::StreamedPoll poll({"poll", "alice"});
    ASSERT_TRUE(test::wait_for([&] { return lookup_pid("alice", vykery_dir()) == static_cast<uint32_t>(poll.pid()); },
                               30s));
    const auto before = lookup_row("alice", vykery_dir());
    ASSERT_TRUE(before);

    auto carol = Listener::bind("carol", 500ms);
    ASSERT_TRUE(carol) << carol.error();
    auto ring = vyk_async({"ring", "carol", "alice"}, "are you there?");
    ASSERT_TRUE(receive(*carol));
    EXPECT_EQ(vyk({"send", "alice", "bob"}, "meanwhile").exit_code, 0);
    EXPECT_EQ(vyk({"send", "alice", "carol"}, "the answer").exit_code, 0);
    const RunOutcome r = ring.get();
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_EQ(r.std_out, "the answer\n");

    const auto after = lookup_row("alice", vykery_dir());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->address, before->address);
    EXPECT_EQ(after->pid, before->pid);
    EXPECT_EQ(after->started, before->started);
    const auto poll_printed = [&](const std::string& needle) {
        return test::wait_for(
            [&] {
                for (const auto& line : poll.lines())
                    if (line.find(needle) != std::string::npos) return true;
                return false;
            },
            30s);
    };
    EXPECT_TRUE(poll_printed("from=\"bob\"")) << poll.err();
    EXPECT_TRUE(poll_printed("meanwhile")) << poll.err();
    // And the poll is reached over its own listener again.
    EXPECT_EQ(vyk({"send", "alice", "dave"}, "after the ring").exit_code, 0);
    EXPECT_TRUE(poll_printed("after the ring")) << poll.err();
}

}  // namespace
}  // namespace vyk
