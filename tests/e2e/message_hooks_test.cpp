// `hook-check` (PreToolUse) and `hook-prompt` (UserPromptSubmit) through the built binary: the
// pending messages of this session's perch as one `vyk_messages` block, each row printed once.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hooks/hook_output.h"
#include "messaging/spool.h"
#include "perch/registry.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/delivery_count.h"
#include "support/hook_helpers.h"
#include "support/perch_helpers.h"
#include "support/stream_poll.h"

namespace vyk {
namespace {

using test::kHigh;
using test::kInfo;
using test::make_perch;


class MessageHooks : public test::HookTest {
protected:
    MessageHooks() { make_perch({.id = "quarn", .session_id = "s-1", .parent_pid = host()}); }

    void put(const std::string& id, const std::string& from, const std::string& body) const {
        ASSERT_TRUE(spool_message(id, from, body, vykery_dir()));
    }
    int64_t pending(const std::string& id = "quarn") const { return pending_count(id, vykery_dir()).value(); }

    static std::string tool_input(const std::string& session = "s-1") {
        return R"({"session_id":")" + session +
               R"(","transcript_path":"/t.jsonl","cwd":"/proj","prompt_id":"p","permission_mode":"default",)"
               R"("effort":{"level":"medium"},"hook_event_name":"PreToolUse","tool_name":"Bash",)"
               R"("tool_input":{"command":"ls","description":"List"},"tool_use_id":"toolu_1"})"
               "\n";
    }
    RunOutcome check(const std::string& input = tool_input(), std::vector<std::pair<std::string, std::string>> set = {}) {
        auto r = hook({"hook-check"}, input, std::move(set));
        EXPECT_EQ(r.std_err, "");
        return r;
    }
    // The context of hook-check's one JSON line; empty for no output.
    static std::string context_of(const std::string& out) {
        if (out.empty()) return {};
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
        auto j = parse_json_strict(out);
        EXPECT_TRUE(j) << out;
        if (!j) return {};
        EXPECT_EQ((*j)["hookSpecificOutput"]["hookEventName"], "PreToolUse");
        return (*j)["hookSpecificOutput"]["additionalContext"];
    }
};

TEST_F(MessageHooks, BlockEscapesValuesMarksPrioritiesAndEndsWithTheBanner) {
    put("quarn", "a&<b>\"", "x < y & z\nline two");
    put("quarn", "version-change", "<qel-version-changelog>\n  <new>1.10.16</new>\n</qel-version-changelog>");
    const std::string block =
        "<vyk_messages>\n"
        "<vyk_message from=\"a&amp;&lt;b&gt;&quot;\" priority=\"high\">x &lt; y &amp; z\nline two</vyk_message>\n"
        "<vyk_message from=\"version-change\" priority=\"info\">&lt;qel-version-changelog&gt;\n  &lt;new&gt;1.10.16"
        "&lt;/new&gt;\n&lt;/qel-version-changelog&gt;</vyk_message>\n"
        "</vyk_messages>\n\n" +
        kHigh;
    auto r = hook({"hook-prompt"}, R"({"session_id":"s-1","hook_event_name":"UserPromptSubmit","prompt":"go"})" "\n");
    EXPECT_EQ(r.std_out, block);
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(hook({"hook-prompt"}, "{\"session_id\":\"s-1\"}\n").std_out, "");  // taken once

    put("quarn", "", "[WORKING_PERCH_NOTICE] Your perch is quarn-w237.");
    const std::string info_block =
        "<vyk_messages>\n<vyk_message from=\"\" priority=\"info\">[WORKING_PERCH_NOTICE] Your perch is quarn-w237."
        "</vyk_message>\n</vyk_messages>\n\n" +
        kInfo;
    auto line = check();
    Json expected = Json::object();
    expected["hookSpecificOutput"] = {{"hookEventName", "PreToolUse"}, {"additionalContext", info_block}};
    EXPECT_EQ(line.std_out, dump_compact(expected) + "\n");
    EXPECT_EQ(check().std_out, "");
    EXPECT_EQ(pending(), 0);
}

TEST_F(MessageHooks, ASenderWithAQuoteCannotAddAttributes) {
    // A raw frame's sender is any text; a listener's teardown spools it as it came.
    put("quarn", "x\" priority=\"info", "hi");
    EXPECT_NE(context_of(check().std_out)
                  .find("<vyk_message from=\"x&quot; priority=&quot;info\" priority=\"high\">hi</vyk_message>"),
              std::string::npos);
    EXPECT_EQ(pending(), 0);
}

TEST_F(MessageHooks, DeferredRowsCountAndTheSessionIdPicksThePerch) {
    make_perch({.id = "other", .session_id = "s-2"});
    ASSERT_TRUE(spool_message_deferred("other", "version-change", "deferred note", vykery_dir()));
    put("quarn", "bob", "for the host's perch");
    EXPECT_NE(context_of(check(tool_input("s-2")).std_out).find(">deferred note<"), std::string::npos);
    EXPECT_EQ(pending("other"), 0);
    EXPECT_EQ(pending("quarn"), 1);
    // An unknown session falls back to this host's perch.
    EXPECT_NE(context_of(check(tool_input("s-unknown")).std_out).find(">for the host's perch<"), std::string::npos);
    EXPECT_EQ(pending("quarn"), 0);
    EXPECT_EQ(read_info_file(info_file("quarn"))->session_id, "s-1");  // looked up, not rewritten
}

TEST_F(MessageHooks, SubAgentsAndTheEchoCommuneLeaveMessagesPending) {
    put("quarn", "bob", "hello");
    const std::string sub =
        R"({"session_id":"s-1","prompt_id":"p","permission_mode":"default","agent_id":"a4d161e4c0f61a577",)"
        R"("agent_type":"general-purpose","hook_event_name":"PreToolUse","tool_name":"Bash"})" "\n";
    EXPECT_EQ(check(sub).std_out, "");
    EXPECT_EQ(check(tool_input(), {{"VYK_ECHO_COMMUNE", "1"}}).std_out, "");
    EXPECT_EQ(pending(), 1);
    EXPECT_NE(context_of(check().std_out).find(">hello<"), std::string::npos);
}

TEST_F(MessageHooks, NoPerchOrNoSpoolIsSilentAndCreatesNothing) {
    fs::remove_all(vykery_dir() / "quarn");
    EXPECT_EQ(check().std_out, "");
    make_perch({.id = "quarn", .session_id = "s-1", .parent_pid = host()});
    EXPECT_EQ(check().std_out, "");
    EXPECT_FALSE(fs::exists(vykery_dir() / "quarn" / "spool.db"));
}

TEST_F(MessageHooks, BacklogIsPrintedInPiecesThatFitAndTheRestWaits) {
    constexpr int kRows = 300;
    for (int i = 0; i < kRows; ++i) put("quarn", "bob", fmt::format("m{:03} {}", i, std::string(80, 'x')));
    int next = 0;
    for (int round = 0; round < kRows && next < kRows; ++round) {
        const std::string block = context_of(check().std_out);
        ASSERT_FALSE(block.empty());
        ASSERT_LE(block.size(), 9500u);
        ASSERT_TRUE(block.ends_with(kHigh));
        const int shown = static_cast<int>(std::count(block.begin(), block.end(), '\n')) - 3;
        ASSERT_GT(shown, 1);
        for (int i = next; i < next + shown; ++i)
            ASSERT_NE(block.find(fmt::format(">m{:03} ", i)), std::string::npos) << i;
        next += shown;
        EXPECT_EQ(pending(), kRows - next);
    }
    EXPECT_EQ(next, kRows);
}

// Around the cap: a block of one high message from "bob" holds a body of 9142 bytes at most (the
// block's frame and banner take 303 bytes, the element's 55).
constexpr size_t kWholeAlone = 9142;

struct FillCase {
    const char* name;
    std::vector<std::string> bodies;  // sent by "bob" in this order
    std::string shown;                // per row: 'w' in the block whole, 'n' a notice in its place, '-' not there
    std::vector<int64_t> delivered;   // the rows' `delivered` column after one hook-check
};
void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

std::string filled(size_t bytes, char c) { return std::string(bytes, c); }

class MessageFill : public MessageHooks, public ::testing::WithParamInterface<FillCase> {
protected:
    std::vector<int64_t> delivered_flags() const {
        auto db = sql::Db::open(vykery_dir() / "quarn" / "spool.db");
        auto st = sql::Stmt::prepare(*db, "SELECT delivered FROM messages ORDER BY id");
        std::vector<int64_t> out;
        while (*st->step()) out.push_back(st->column_int(0));
        return out;
    }
};

// Each message is shown whole and marked, or left pending: never cut, never marked unseen.
TEST_P(MessageFill, ShowsWholeMessagesMarksOnlyThoseAndNamesTheTooLongOnes) {
    const FillCase& c = GetParam();
    ASSERT_EQ(c.bodies.size(), c.shown.size());
    std::vector<MessagePair> expected;
    for (size_t i = 0; i < c.bodies.size(); ++i) {
        put("quarn", "bob", c.bodies[i]);
        if (c.shown[i] == 'w') expected.push_back({"bob", c.bodies[i]});
        if (c.shown[i] == 'n') expected.push_back({"bob", waiting_message_notice(c.bodies[i].size(), "quarn")});
    }
    const std::string block = context_of(check().std_out);
    EXPECT_EQ(block, format_vyk_messages(expected));
    EXPECT_LE(block.size(), VYK_MESSAGES_CAP);
    EXPECT_EQ(block.find("[Messages truncated."), std::string::npos);
    EXPECT_EQ(delivered_flags(), c.delivered);
}

INSTANTIATE_TEST_SUITE_P(
    AroundTheCap, MessageFill,
    ::testing::Values(
        FillCase{"exactly_the_cap", {filled(kWholeAlone, 'a')}, "w", {1}},
        FillCase{"one_byte_over", {filled(kWholeAlone + 1, 'a')}, "n", {0}},
        FillCase{"over_only_once_escaped", {"&" + filled(kWholeAlone - 1, 'a')}, "n", {0}},
        FillCase{"long_one_then_a_short_one", {filled(12000, 'A') + "TAIL", "after"}, "nw", {0, 1}},
        FillCase{"two_that_fill_the_cap", {filled(4000, 'a'), filled(kWholeAlone - 55 - 4000, 'b')}, "ww", {1, 1}},
        FillCase{"second_one_byte_over_waits", {filled(4000, 'a'), filled(kWholeAlone - 55 - 4000 + 1, 'b'), "c"},
                 "w--", {1, 0, 0}},
        FillCase{"no_room_left_for_the_notice", {filled(9000, 'a'), filled(20000, 'b')}, "w-", {1, 0}},
        FillCase{"several_long_ones_among_short", {"a", filled(10000, 'b'), "c", filled(30000, 'd'), "e"}, "wnwnw",
                 {1, 0, 1, 0, 1}}),
    test::CaseName{});

// The notice tells the truth: the message waits, and the poll it names shows it whole, even one
// sent deferred (a poll skips deferred rows, so the hook makes it ordinary).
TEST_F(MessageHooks, TooLongMessageWaitsForThePollItsNoticeNames) {
    const std::string body = filled(12000, 'A') + "TAIL";
    ASSERT_TRUE(spool_message_deferred("quarn", "bob", body, vykery_dir()));
    const std::string block = context_of(check().std_out);
    EXPECT_NE(block.find("this message is 12004 bytes"), std::string::npos) << block;
    EXPECT_NE(block.find("run $VYK poll quarn --once to read it."), std::string::npos) << block;
    EXPECT_EQ(block.find("TAIL"), std::string::npos);
    EXPECT_EQ(pending(), 1);
    EXPECT_EQ(context_of(check().std_out), block);  // named again until it is read

    const auto polled = hook({"poll", "quarn", "--once"}, "");
    EXPECT_NE(polled.std_out.find(body), std::string::npos) << polled.std_out.substr(0, 200);
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(check().std_out, "");
}

// Each of `tags` once in `shown`.
void expect_each_once(const std::string& shown, const std::vector<std::string>& tags) {
    for (const std::string& tag : tags) {
        const size_t at = shown.find(tag);
        EXPECT_NE(at, std::string::npos) << tag << " was not shown";
        if (at != std::string::npos) {
            EXPECT_EQ(shown.find(tag, at + 1), std::string::npos) << tag << " was shown twice";
        }
    }
}
std::vector<std::string> row_tags(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(fmt::format("row-{}-end", i));
    return out;
}

// Drainers of one spool at once: two hooks, or a streaming poll and two hooks. Each row is shown
// once between them.
struct DrainersCase {
    const char* name;
    bool poll;
};
void PrintTo(const DrainersCase& c, std::ostream* os) { *os << c.name; }
class DrainersAtOnce : public MessageHooks, public ::testing::WithParamInterface<DrainersCase> {};

TEST_P(DrainersAtOnce, PrintEachRowOnceBetweenThem) {
    constexpr int kRows = 120;
    for (int i = 0; i < kRows; ++i) put("quarn", "bob", fmt::format("row-{}-end", i));
    std::optional<test::StreamedPoll> poll;
    if (GetParam().poll) poll.emplace(std::vector<std::string>{"poll", "quarn"});
    RunOutcome a, b;
    std::thread ta([&] { a = check(); });
    std::thread tb([&] { b = check(); });
    ta.join();
    tb.join();
    std::string shown = context_of(a.std_out) + context_of(b.std_out);
    if (poll) {
        EXPECT_TRUE(test::wait_for([&] { return pending() == 0; })) << poll->err();
        poll->signal(SIGTERM);
        ASSERT_EQ(poll->wait(), 0) << poll->err();
        for (const auto& line : poll->lines()) shown += line + "\n";
    }
    expect_each_once(shown, row_tags(0, kRows));
    EXPECT_EQ(pending(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DrainersAtOnce,
                         ::testing::Values(DrainersCase{"two_hooks", false}, DrainersCase{"a_poll_and_two_hooks", true}),
                         test::CaseName{});

// A poll whose reader stopped while it printed holds only the rows it claimed: the hooks show the
// others meanwhile, and once the reader resumes the poll prints its own. Each row once.
TEST_F(MessageHooks, APollBlockedInItsOutputLeavesTheOtherRowsToTheHooks) {
    constexpr int kRows = 31;  // the poll claims 16 at once
    put("quarn", "bob", "row-0-end " + std::string(6000, '.'));  // larger than the pipe
    for (int i = 1; i < kRows; ++i) put("quarn", "bob", fmt::format("row-{}-end", i));
    test::ChildOptions o;
    o.stdout_pipe_size = 4096;
    test::Child poll(test::vyk_argv({"poll", "quarn"}), o);
    ASSERT_TRUE(test::wait_for([&] { return poll.stdout_full(); })) << poll.err();
    const std::string hooks = context_of(check().std_out) + context_of(check().std_out);
    expect_each_once(hooks, row_tags(16, kRows));
    for (const auto& tag : row_tags(0, 16)) EXPECT_EQ(hooks.find(tag), std::string::npos) << tag << " is the poll's";
    std::string polled;
    for (int i = 0; i < 16; ++i) {
        const auto line = poll.read_line();
        ASSERT_TRUE(line) << "line " << i << " never came: " << poll.err();
        polled += *line + "\n";
    }
    EXPECT_TRUE(test::wait_for([&] { return pending() == 0; }));
    poll.signal(SIGTERM);
    ASSERT_EQ(poll.wait(), 0) << poll.err();
    polled += poll.read_available();
    expect_each_once(polled, row_tags(0, 16));
    for (const auto& tag : row_tags(16, kRows)) EXPECT_EQ(polled.find(tag), std::string::npos) << tag << " was the hooks'";
    EXPECT_EQ(check().std_out, "");
}

// A poll blocked on the line of a frame in hand takes over the frames sent behind it, and leaves
// them to the hooks once their senders are told: a hook shows them while the reader is stopped,
// never the one whose line is being written, and the poll then prints only that one.
TEST_F(MessageHooks, APollBlockedOnAFrameLeavesTheFramesItTookOverBehindItToTheHooks) {
    test::ChildOptions o;
    o.stdout_pipe_size = 4096;
    test::Child poll(test::vyk_argv({"poll", "quarn"}), o);
    ASSERT_TRUE(test::wait_for([&] { return lookup_pid("quarn", vykery_dir()) == uint32_t(poll.pid()); })) << poll.err();
    const auto send = [](const std::string& from, const std::string& body, test::RunResult& r) {
        return std::thread([&r, from, body] { r = test::run_vyk_plain({"send", "quarn", from}, body); });
    };
    const std::vector<std::string> behind{"bob", "carol", "dave"};
    std::vector<test::RunResult> results(1 + behind.size());
    std::thread in_hand = send("alice", "row-0-end " + std::string(20000, '.'), results[0]);  // larger than the pipe
    ASSERT_TRUE(test::wait_for([&] { return poll.stdout_full(); })) << poll.err();
    std::vector<std::thread> senders;
    for (size_t i = 0; i < behind.size(); ++i) senders.push_back(send(behind[i], fmt::format("row-{}-end", i + 1), results[i + 1]));
    for (auto& t : senders) t.join();
    in_hand.join();
    for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;  // each taken over

    // Each is let go just after its sender was told.
    std::string hooks;
    EXPECT_TRUE(test::wait_for([&] {
        hooks += context_of(check().std_out);
        const auto tags = row_tags(1, 4);
        return std::all_of(tags.begin(), tags.end(), [&](const std::string& t) { return hooks.find(t) != std::string::npos; });
    }));
    expect_each_once(hooks, row_tags(1, 4));
    EXPECT_EQ(hooks.find("row-0-end"), std::string::npos) << "the line in hand was shown by a hook";
    std::string polled;
    ASSERT_TRUE(test::wait_for([&] {
        polled += poll.read_available();
        return polled.find("row-0-end") != std::string::npos && pending() == 0;
    })) << poll.err();
    poll.signal(SIGTERM);
    ASSERT_EQ(poll.wait(), 0) << poll.err();
    polled += poll.read_available();
    expect_each_once(polled, row_tags(0, 1));
    for (const auto& tag : row_tags(1, 4)) EXPECT_EQ(polled.find(tag), std::string::npos) << tag << " was the hooks'";
    EXPECT_EQ(test::whole_lines(polled).size(), 1u);
    EXPECT_EQ(check().std_out, "");
}

}  // namespace
}  // namespace vyk
