// `hook-check` (PreToolUse) and `hook-prompt` (UserPromptSubmit) through the built binary: the
// pending messages of this session's perch as one `vyk_messages` block, each row printed once.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <fmt/format.h>

#include "messaging/spool.h"
#include "support/hook_helpers.h"
#include "support/perch_helpers.h"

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
        "<vyk_message from=\"a&amp;&lt;b&gt;\"\" priority=\"high\">x &lt; y &amp; z\nline two</vyk_message>\n"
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

TEST_F(MessageHooks, OneOversizeMessageIsCutAndTaken) {
    put("quarn", "bob", std::string(20000, 'z'));
    put("quarn", "bob", "after");
    const std::string block = context_of(check().std_out);
    EXPECT_EQ(block.size(), 9500u + 54u);
    EXPECT_TRUE(block.ends_with("\n[Messages truncated. Run $VYK poll to see remaining.]"));
    EXPECT_EQ(pending(), 1);
    EXPECT_NE(context_of(check().std_out).find(">after<"), std::string::npos);
}

TEST_F(MessageHooks, TwoHooksAtOncePrintEachRowOnceBetweenThem) {
    constexpr int kRows = 40;
    for (int i = 0; i < kRows; ++i) put("quarn", "bob", fmt::format("row-{}-end", i));
    RunOutcome a, b;
    std::thread ta([&] { a = check(); });
    std::thread tb([&] { b = check(); });
    ta.join();
    tb.join();
    const std::string both = context_of(a.std_out) + context_of(b.std_out);
    for (int i = 0; i < kRows; ++i) {
        const std::string tag = fmt::format(">row-{}-end<", i);
        const size_t at = both.find(tag);
        ASSERT_NE(at, std::string::npos) << i;
        EXPECT_EQ(both.find(tag, at + 1), std::string::npos) << i;
    }
    EXPECT_EQ(pending(), 0);
}

}  // namespace
}  // namespace vyk
