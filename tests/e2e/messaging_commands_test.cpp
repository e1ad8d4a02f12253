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
#include "support/process_helpers.h"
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

}  // namespace
}  // namespace vyk
