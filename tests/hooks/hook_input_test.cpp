#include "hooks/hook_input.h"

#include <gtest/gtest.h>

#include "hooks/env_file.h"
#include "support/support.h"
#include "sys/json.h"
#include "sys/spawn.h"

namespace vyk {
namespace {

using Fields = std::vector<std::optional<std::string>>;

struct StepCase {
    const char* name;
    std::string text;
    Fields fields;  // of {"session_id", "source"}
};
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class StepFields : public ::testing::TestWithParam<StepCase> {};
TEST_P(StepFields, OnlyTheStepsOwnKeysCanVoidIt) {
    EXPECT_EQ(read_step_fields(GetParam().text, {"session_id", "source"}), GetParam().fields);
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
        StepCase{"empty_id_is_text", R"({"session_id":""})", {"", std::nullopt}},
        StepCase{"not_an_object", R"(["session_id"])", {std::nullopt, std::nullopt}},
        StepCase{"not_json", "not json", {std::nullopt, std::nullopt}},
        StepCase{"trailing_text", R"({"session_id":"a"} {})", {std::nullopt, std::nullopt}},
        StepCase{"empty", "", {std::nullopt, std::nullopt}}));

TEST(HookInput, AgentTypeCountsWhenPresentNonNullOrDoubled) {
    EXPECT_TRUE(input_has_key(R"({"agent_id":"a1","agent_type":"general-purpose"})", "agent_type"));
    EXPECT_TRUE(input_has_key(R"({"agent_type":7})", "agent_type"));
    EXPECT_TRUE(input_has_key(R"({"agent_type":"x","agent_type":"y"})", "agent_type"));
    EXPECT_FALSE(input_has_key(R"({"agent_type":null})", "agent_type"));
    EXPECT_FALSE(input_has_key(R"({"tool_input":{"agent_type":"x"}})", "agent_type"));
    EXPECT_FALSE(input_has_key("", "agent_type"));
}

TEST(HookInput, SpecificOutputIsOneCompactJsonLine) {
    const std::string line = hook_specific_output("PreToolUse", "a \"b\"\n<c>\x01");
    EXPECT_EQ(line,
              "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"additionalContext\":\"a \\\"b\\\"\\n<c>\\u0001\"}}\n");
    auto back = parse_json_strict(line);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["hookSpecificOutput"]["additionalContext"], "a \"b\"\n<c>\x01");
}

struct QuoteCase {
    const char* name;
    std::string value;
    std::optional<std::string> quoted;
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }
class EnvQuote : public ::testing::TestWithParam<QuoteCase> {};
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

TEST(EnvFile, UnquotingStopsAtTheFirstBareQuoteAndKeepsOtherBackslashes) {
    EXPECT_EQ(unquote_env_value("no closing quote"), std::nullopt);
    EXPECT_EQ(unquote_env_value("ends in an escaped quote\\\""), std::nullopt);
    EXPECT_EQ(unquote_env_value("a\\nb\\\\\""), "a\\nb\\");
    EXPECT_EQ(unquote_env_value("\""), "");
    // The shell agrees: its value of a line written by env_file_line is the value unquoted.
    test::TempDir t;
    const std::string value = "/opt/a \\\"$HOME`id`\\n/vyk";
    test::write_file(t.path() / "env.sh", *env_file_line("VYK", value));
    auto r = run_process({"/bin/sh", "-c", ". \"$0\" && printf %s \"$VYK\"", (t.path() / "env.sh").string()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->std_out, value);
    const std::string line = test::read_file(t.path() / "env.sh");
    EXPECT_EQ(unquote_env_value(std::string_view(line).substr(std::string_view("export VYK=\"").size())), value);
}

TEST(EnvFile, LineIsExportNameEqualsQuotedValue) {
    EXPECT_EQ(env_file_line("VYK_SESSION_ID", "s$1"), "export VYK_SESSION_ID=\"s\\$1\"\n");
    EXPECT_EQ(env_file_line("VYK", "a\nb"), std::nullopt);
}

}  // namespace
}  // namespace vyk
