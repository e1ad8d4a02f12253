/*
 * Tests parse_hook_input and the env-file helpers. step() takes a step's own keys and returns one
 * optional per key, in that order; has() reports whether a key is present; state sorts input into
 * none, read or in_doubt. hook_specific_output must give one JSON line that parses back to the
 * same text. quote_env_value, unquote_env_value and env_file_line are checked against each other,
 * and against /bin/sh sourcing the written line.
 */
#include "hooks/hook_input.h"

#include <gtest/gtest.h>

#include "hooks/env_file.h"
#include "support/support.h"
#include "sys/json.h"
#include "sys/spawn.h"

namespace vyk {
namespace {

using Fields = std::vector<std::optional<std::string>>;

// fields holds the expected session_id and source values, in that order; nullopt means the step
// gets no value for that key.
struct StepCase {
    const char* name;
    std::string text;
    Fields fields;  // of {"session_id", "source"}
};
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class StepFields : public ::testing::TestWithParam<StepCase> {};
// A doubled own key, a non-string own key, or text that is not exactly one JSON object voids the
// whole step, so both keys come back nullopt. A null own key voids only itself. Keys outside the
// step, including nested ones, may be doubled or of any type. An escaped key name still matches
// its key, and escapes in a value are decoded to UTF-8, surrogate pairs included.
TEST_P(StepFields, OnlyTheStepsOwnKeysCanVoidIt) {
    EXPECT_EQ(parse_hook_input(GetParam().text).step({InputKey::session_id, InputKey::source}), GetParam().fields);
}
INSTANTIATE_TEST_SUITE_P(
    Inputs, StepFields,
    ::testing::Values(
        StepCase{"both", R"({"session_id":"s-1","transcript_path":"/t","source":"startup"})", {"s-1", "startup"}},
        StepCase{"null_is_absent", R"({"session_id":null,"source":"clear"})", {std::nullopt, "clear"}},
        StepCase{"missing", R"({"cwd":"/x"})", {std::nullopt, std::nullopt}},
        StepCase{"own_key_doubled", R"({"session_id":"a","session_id":"b","source":"x"})", {std::nullopt, std::nullopt}},
        StepCase{"own_key_not_text", R"({"session_id":5,"source":"x"})", {std::nullopt, std::nullopt}},
        StepCase{"other_key_doubled", R"({"session_id":"a","prompt":"p","prompt":"q","source":"x"})", {"a", "x"}},
        StepCase{"other_key_any_type", R"({"session_id":"a","effort":{"level":"medium"},"n":[1]})", {"a", std::nullopt}},
        StepCase{"nested_doubles", R"({"session_id":"a","tool_input":{"k":1,"k":2}})", {"a", std::nullopt}},
        // The host's serialiser writes half a surrogate pair where a tool's text was cut there.
        StepCase{"lone_surrogate_nested", R"({"session_id":"a","tool_input":{"content":"x\ud83d"}})", {"a", std::nullopt}},
        StepCase{"lone_surrogate_own_key", R"({"session_id":"\ud83d","source":"x"})", {std::nullopt, std::nullopt}},
        StepCase{"escaped_key_and_value", R"({"session\u005fid":"\u00e9\ud83d\ude00","source":"x"})", {"\xC3\xA9\xF0\x9F\x98\x80", "x"}},
        StepCase{"empty_id_is_text", R"({"session_id":""})", {"", std::nullopt}},
        StepCase{"not_an_object", R"(["session_id"])", {std::nullopt, std::nullopt}},
        StepCase{"not_json", "not json", {std::nullopt, std::nullopt}},
        StepCase{"trailing_text", R"({"session_id":"a"} {})", {std::nullopt, std::nullopt}},
        StepCase{"empty", "", {std::nullopt, std::nullopt}}));

// has() is true for any non-null value of a top-level agent_type, even a doubled one or one beside
// a lone surrogate elsewhere; the same key nested inside tool_input does not count.
TEST(HookInput, AgentTypeCountsWhenPresentNonNullOrDoubled) {
    const auto has = [](std::string_view text) { return parse_hook_input(text).has(InputKey::agent_type); };
    EXPECT_TRUE(has(R"({"agent_id":"a1","agent_type":"general-purpose"})"));
    EXPECT_TRUE(has(R"({"agent_type":7})"));
    EXPECT_TRUE(has(R"({"agent_type":"x","agent_type":"y"})"));
    EXPECT_TRUE(has(R"({"tool_input":{"c":"\ud83d"},"agent_type":"x"})"));
    EXPECT_FALSE(has(R"({"agent_type":null})"));
    EXPECT_FALSE(has(R"({"tool_input":{"agent_type":"x"}})"));
    EXPECT_FALSE(has(""));
}

struct StateCase {
    const char* name;
    std::string text;
    HookInput::State state;
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }
class InputState : public ::testing::TestWithParam<StateCase> {};
// No input at all is no input; input that came but cannot be read whole is in doubt.
TEST_P(InputState, UnreadableInputIsInDoubt) { EXPECT_EQ(parse_hook_input(GetParam().text).state, GetParam().state); }
// Text that is only white space counts as none. A lone surrogate still reads, but a raw byte that
// is not UTF-8, an array, a cut object or text after the object is in_doubt.
INSTANTIATE_TEST_SUITE_P(
    Inputs, InputState,
    ::testing::Values(StateCase{"empty", "", HookInput::State::none},
                      StateCase{"white_space", " \n\t\r\n", HookInput::State::none},
                      StateCase{"object", R"({"session_id":"s"})", HookInput::State::read},
                      StateCase{"lone_surrogate", R"({"tool_input":{"content":"\ud83d"}})", HookInput::State::read},
                      StateCase{"invalid_utf8", "{\"session_id\":\"s\",\"tool_input\":\"\xC3\"}", HookInput::State::in_doubt},
                      StateCase{"not_json", "not json", HookInput::State::in_doubt},
                      StateCase{"array", "[]", HookInput::State::in_doubt},
                      StateCase{"cut", R"({"session_id":"s","tool_input":{"content":"AAA)", HookInput::State::in_doubt},
                      StateCase{"trailing", R"({"session_id":"s"} x)", HookInput::State::in_doubt}));

// The quotes, the line feed and the control byte \x01 are escaped inside one compact JSON object,
// and the line ends in "\n"; parsing it back gives the original text.
TEST(HookInput, SpecificOutputIsOneCompactJsonLine) {
    const std::string line = hook_specific_output("PreToolUse", "a \"b\"\n<c>\x01");
    EXPECT_EQ(line,
              "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"additionalContext\":\"a \\\"b\\\"\\n<c>\\u0001\"}}\n");
    auto back = parse_json_strict(line);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["hookSpecificOutput"]["additionalContext"], "a \"b\"\n<c>\x01");
}

// quoted is nullopt where the value cannot be written at all: a line feed, carriage return, NUL or
// invalid UTF-8.
struct QuoteCase {
    const char* name;
    std::string value;
    std::optional<std::string> quoted;
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }
class EnvQuote : public ::testing::TestWithParam<QuoteCase> {};
// Only backslash, double quote, dollar and backtick get a backslash; a single quote and spaces
// stay as they are. The appended `" # x"y` checks that unquoting stops at the first bare quote and
// ignores the rest.
TEST_P(EnvQuote, OnlyTheShellsSpecialCharactersGetABackslash) {
    EXPECT_EQ(quote_env_value(GetParam().value), GetParam().quoted);
    // Read back as the shell reads it, whatever follows the closing quote.
    if (GetParam().quoted) {
        EXPECT_EQ(unquote_env_value(*GetParam().quoted + "\" # x\"y"), GetParam().value);
    }
}
INSTANTIATE_TEST_SUITE_P(
    Values, EnvQuote,
    ::testing::Values(QuoteCase{"uuid", "8c1f0b2e-3d4a-4b5c-9d6e-7f8091a2b3c4", "8c1f0b2e-3d4a-4b5c-9d6e-7f8091a2b3c4"},
                      QuoteCase{"path", "/opt/qel plugin/1.10.15/vyk live", "/opt/qel plugin/1.10.15/vyk live"},
                      QuoteCase{"unicode", "/home/z\xC3\xB6\x65/vyk", "/home/z\xC3\xB6\x65/vyk"},
                      QuoteCase{"specials", "a\\b\"c$d`e'f", "a\\\\b\\\"c\\$d\\`e'f"},
                      QuoteCase{"substitution", "\"$(touch X)\"", "\\\"\\$(touch X)\\\""},
                      QuoteCase{"line_feed", "a\nb", std::nullopt}, QuoteCase{"carriage_return", "a\rb", std::nullopt},
                      QuoteCase{"nul", std::string("a\0b", 3), std::nullopt},
                      QuoteCase{"bad_utf8", "a\xFF", std::nullopt}));

// An escaped quote does not close the value. A backslash before any other character is kept, so
// "\\n" stays backslash-n, while "\\\\" becomes one backslash.
TEST(EnvFile, UnquotingStopsAtTheFirstBareQuoteAndKeepsOtherBackslashes) {
    EXPECT_EQ(unquote_env_value("no closing quote"), std::nullopt);
    EXPECT_EQ(unquote_env_value("ends in an escaped quote\\\""), std::nullopt);
    EXPECT_EQ(unquote_env_value("a\\nb\\\\\""), "a\\nb\\");
    EXPECT_EQ(unquote_env_value("\""), "");
    // The shell agrees: its value of a line written by env_file_line is the value unquoted.
    test::TempDir t;
    // The value holds a backslash, a quote, $HOME and backticks. If the shell expanded or ran any
    // of them when sourcing env.sh, printf would print something other than the value.
    const std::string value = "/opt/a \\\"$HOME`id`\\n/vyk";
    test::write_file(t.path() / "env.sh", *env_file_line("VYK", value));
    auto r = run_process({"/bin/sh", "-c", ". \"$0\" && printf %s \"$VYK\"", (t.path() / "env.sh").string()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->std_out, value);
    const std::string line = test::read_file(t.path() / "env.sh");
    // Everything after the `export VYK="` prefix, closing quote and line feed included, unquotes
    // back to the value.
    EXPECT_EQ(unquote_env_value(std::string_view(line).substr(std::string_view("export VYK=\"").size())), value);
}

// The line takes the form export NAME="quoted" with a trailing line feed. A value that
// quote_env_value refuses gives no line at all.
TEST(EnvFile, LineIsExportNameEqualsQuotedValue) {
    EXPECT_EQ(env_file_line("VYK_SESSION_ID", "s$1"), "export VYK_SESSION_ID=\"s\\$1\"\n");
    EXPECT_EQ(env_file_line("VYK", "a\nb"), std::nullopt);
}

}  // namespace
}  // namespace vyk
