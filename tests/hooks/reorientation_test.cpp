/*
 * These tests cover the pure helpers behind reorientation and auto-pick. They check the test for
 * the host's session-id shape, the FIRE_ECHO_COMMUNE_NOW message body that builds on it, and the
 * gate that decides whether an auto-pick is emitted. They also check how source and agent_type are
 * read from hook input and how the auto-pick spec is rendered as a SessionStart hook output line.
 * No files are touched, so every case is a direct call with fixed inputs.
 */
#include "hooks/reorientation.h"

#include <gtest/gtest.h>

#include "hooks/auto_pick.h"
#include "hooks/hook_input.h"
#include "messaging/event.h"
#include "support/case_name.h"
#include "sys/json.h"

namespace vyk {
namespace {

// Each case pairs an input text with the expected verdict of is_claude_uuid_shape.
struct ShapeCase {
    const char* text;
    bool uuid;
};
// Failure messages show the case text through print_case_text instead of gtest's default byte
// dump.
void PrintTo(const ShapeCase& c, std::ostream* os) { test::print_case_text(c.text, os); }
class UuidShape : public ::testing::TestWithParam<ShapeCase> {};
TEST_P(UuidShape, ExactlyTheHostsSessionIdShape) { EXPECT_EQ(is_claude_uuid_shape(GetParam().text), GetParam().uuid); }
// Accepted shapes are five hex groups of 8-4-4-4-12 characters in upper or lower case, including
// all zeros. One character too few or too many, a hyphen out of place, a non-hex character or path
// text each fail.
INSTANTIATE_TEST_SUITE_P(Texts, UuidShape,
                         ::testing::Values(ShapeCase{"12345678-1234-1234-1234-123456789012", true},
                                           ShapeCase{"ABCDEF12-3456-7890-ABCD-EF0123456789", true},
                                           ShapeCase{"00000000-0000-0000-0000-000000000000", true},
                                           ShapeCase{"12345678-1234-1234-1234-12345678901", false},
                                           ShapeCase{"12345678-1234-1234-1234-1234567890123", false},
                                           ShapeCase{"", false},
                                           ShapeCase{"123456781234-1234-1234-123456789012-", false},
                                           ShapeCase{"12345678X1234-1234-1234-123456789012", false},
                                           ShapeCase{"ZZZZZZZZ-1234-1234-1234-123456789012", false},
                                           ShapeCase{"path/trav-1234-1234-1234-123456789012", false},
                                           ShapeCase{"12345678-1234-1234-1234-12345678901G", false}));

TEST(FireEchoCommune, BodyCarriesThePrefixTheIdAndTheSource) {
    EXPECT_EQ(FIRE_ECHO_COMMUNE_NOW_PREFIX, "FIRE_ECHO_COMMUNE_NOW prior_session=");
    // The body is the prefix, the id, a fixed forward_to_self=true and the source, in that order
    // and separated by single spaces.
    EXPECT_EQ(build_fire_echo_commune_body("12345678-1234-1234-1234-123456789012", "clear"),
              "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 forward_to_self=true source=clear");
    const auto compact = build_fire_echo_commune_body("12345678-1234-1234-1234-123456789012", "compact");
    ASSERT_TRUE(compact);
    EXPECT_TRUE(compact->starts_with(FIRE_ECHO_COMMUNE_NOW_PREFIX));
    EXPECT_TRUE(compact->ends_with("source=compact"));
    // An id that fails the shape check gives no body at all, so text such as "../etc/passwd" never
    // reaches the message.
    for (const char* bad : {"", "not-a-uuid", "../etc/passwd"}) EXPECT_EQ(build_fire_echo_commune_body(bad, "clear"), std::nullopt);
    EXPECT_TRUE(build_fire_echo_commune_body("00000000-0000-0000-0000-000000000000", "clear"));
}

// Each case names an environment snapshot of guard flags, the parsed source input, whether a perch
// already exists, and the expected gate verdict.
struct GateCase {
    const char* name;
    AutoPickEnvSnapshot env;
    AutoPickSourceInput src;
    bool has_perch;
    bool emits;
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }
// The source "startup" with no agent_type is the only input the gate lets through, and even then
// only when no guard or perch blocks it.
const AutoPickSourceInput kStartup{"startup", std::nullopt};
class AutoPickGates : public ::testing::TestWithParam<GateCase> {};
TEST_P(AutoPickGates, OnlyAFreshUserStartWithoutAPerchEmits) {
    const auto& c = GetParam();
    EXPECT_EQ(should_emit_auto_pick(c.env, c.src, c.has_perch), c.emits);
}
// Only fresh_start emits. The source is matched exactly ("STARTUP" fails), any agent_type blocks,
// each environment flag blocks on its own, and an existing perch blocks whatever else holds.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutoPickGates,
    ::testing::Values(
        GateCase{"fresh_start", {}, kStartup, false, true},
        GateCase{"clear", {}, {"clear", std::nullopt}, false, false},
        GateCase{"compact", {}, {"compact", std::nullopt}, false, false},
        GateCase{"resume", {}, {"resume", std::nullopt}, false, false},
        GateCase{"upper_case", {}, {"STARTUP", std::nullopt}, false, false},
        GateCase{"empty_source", {}, {"", std::nullopt}, false, false},
        GateCase{"no_source", {}, {}, false, false},
        GateCase{"psyche_agent", {}, {"startup", "psyche"}, false, false},
        GateCase{"haiku_agent_handoff", {.handoff_child = true}, {"startup", "haiku"}, false, false},
        GateCase{"handoff_child", {.handoff_child = true}, kStartup, false, false},
        GateCase{"trampoline", {.trampoline_guard = true}, kStartup, false, false},
        GateCase{"both_guards", {.handoff_child = true, .trampoline_guard = true}, kStartup, false, false},
        GateCase{"echo_commune", {.echo_commune = true}, kStartup, false, false},
        GateCase{"skip_resume", {.skip_resume = true}, kStartup, false, false},
        GateCase{"team", {.team_name = true}, kStartup, false, false},
        GateCase{"perch", {}, kStartup, true, false},
        GateCase{"perch_and_clear", {}, {"clear", std::nullopt}, true, false},
        GateCase{"perch_and_echo", {.echo_commune = true}, kStartup, true, false}));

TEST(AutoPick, SourceInputReadsBothKeysOrNothing) {
    // Input that fails to parse, including an object with a duplicated key, leaves both fields
    // unset instead of keeping one of them.
    for (const char* unreadable : {"", "not json", R"({"source":"startup","source":"startup"})"}) {
        const auto in = parse_auto_pick_source_input(parse_hook_input(unreadable));
        EXPECT_EQ(in.source, std::nullopt) << unreadable;
        EXPECT_EQ(in.agent_type, std::nullopt) << unreadable;
    }
    // agent_type is optional: a source on its own is read while agent_type stays unset.
    const auto plain = parse_auto_pick_source_input(parse_hook_input(R"({"source":"startup"})"));
    EXPECT_EQ(plain.source, "startup");
    EXPECT_EQ(plain.agent_type, std::nullopt);
    const auto agent = parse_auto_pick_source_input(parse_hook_input(R"({"source":"startup","agent_type":"psyche"})"));
    EXPECT_EQ(agent.source, "startup");
    EXPECT_EQ(agent.agent_type, "psyche");
}

TEST(AutoPick, LineCarriesTheTaggedSpecAndTheBlocksAfterIt) {
    // The spec sits between qel-live-auto-pick tags inside SessionStart's additionalContext. It is
    // JSON-escaped once more, and the whole output is a single line ended by a newline.
    EXPECT_EQ(emit_auto_pick(R"({"kind":"auto","id":"quarn"})"),
              "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":"
              "\"<qel-live-auto-pick>\\n{\\\"kind\\\":\\\"auto\\\",\\\"id\\\":\\\"quarn\\\"}\\n</qel-live-auto-pick>\"}}\n");

    // The extra blocks hold quotes and newlines, so they only pass if they are escaped into the
    // JSON string.
    const std::string blocks = "<vyk-active-perch id=\"q\" live=\"false\">\n\"quoted\"\n</vyk-active-perch>\n";
    const std::string merged = emit_auto_pick(R"({"kind":"auto","id":"quarn"})", blocks);
    ASSERT_TRUE(merged.ends_with("}\n"));
    // The terminator is the only raw newline, so the embedded newlines must have been escaped.
    EXPECT_EQ(merged.find('\n'), merged.size() - 1);
    auto j = parse_json_strict(merged);
    ASSERT_TRUE(j);
    // The blocks follow the closing tag and one newline, unchanged once the JSON is decoded.
    EXPECT_EQ((*j)["hookSpecificOutput"]["additionalContext"],
              "<qel-live-auto-pick>\n{\"kind\":\"auto\",\"id\":\"quarn\"}\n</qel-live-auto-pick>\n" + blocks);
}

}  // namespace
}  // namespace vyk
