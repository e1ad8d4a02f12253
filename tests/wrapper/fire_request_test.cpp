// The forced echo-commune request: its parser and the arm, driven by a recording dispatcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.h"
#include "wrapper/control.h"

namespace vyk {
namespace {

// A 36-character id with hyphens after the 8th, 12th, 16th and 20th hex digits.
constexpr const char* kId = "12345678-1234-1234-1234-123456789012";
// The request as emitted: the token, then prior_session, forward_to_self and source, each
// separated by exactly one space. The arm accepts only this spacing.
const std::string kBody = std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + kId + " forward_to_self=true source=clear";

// An expected value of nullopt means the parser rejects the text.
struct FireParseCase {
    const char* name;
    std::string text;
    std::optional<FireRequest> expected;
};
void PrintTo(const FireParseCase& c, std::ostream* os) { *os << c.name; }
class FireParse : public ::testing::TestWithParam<FireParseCase> {};

// The parser yields a FireRequest only when prior_session, forward_to_self and source are all
// present and valid. Otherwise it yields nothing.
TEST_P(FireParse, ReadsTheThreeKeysOrNothing) {
    EXPECT_EQ(parse_fire_echo_commune_now(GetParam().text), GetParam().expected) << GetParam().text;
}

// This builds a single-spaced request from three raw values without checking any of them.
std::string with(const std::string& prior, const std::string& fwd, const std::string& src) {
    return "FIRE_ECHO_COMMUNE_NOW prior_session=" + prior + " forward_to_self=" + fwd + " source=" + src;
}

// The parser finds the token inside an EVENT wrapper, in any case, and splits on any whitespace,
// including U+3000 and U+00A0. It accepts upper-case hex ids, lets the last repeat of a key win,
// and ignores unknown keys and bare words. It rejects an id that is not exactly 36 characters with
// hyphens in place, a missing key, a source other than clear or compact, and forward values other
// than true or false. A later invalid repeat also fails, because last-wins applies before
// validation.
INSTANTIATE_TEST_SUITE_P(
    Cases, FireParse,
    ::testing::Values(
        FireParseCase{"clear", kBody, FireRequest{kId, true, "clear"}},
        FireParseCase{"compact", with(kId, "true", "compact"), FireRequest{kId, true, "compact"}},
        FireParseCase{"no_forward", with(kId, "false", "clear"), FireRequest{kId, false, "clear"}},
        FireParseCase{"wrapped", R"(<EVENT type="msg" from="skorrith">)" + kBody + "</EVENT>", FireRequest{kId, true, "clear"}},
        FireParseCase{"lower_token", "fire_echo_commune_now prior_session=" + std::string(kId) + " forward_to_self=true source=clear",
                  FireRequest{kId, true, "clear"}},
        FireParseCase{"two_blanks", "FIRE_ECHO_COMMUNE_NOW  prior_session=" + std::string(kId) + "  forward_to_self=true  source=clear",
                  FireRequest{kId, true, "clear"}},
        FireParseCase{"unicode_space", "FIRE_ECHO_COMMUNE_NOW prior_session=" + std::string(kId) + "\u3000forward_to_self=true\u00a0source=clear",
                  FireRequest{kId, true, "clear"}},
        FireParseCase{"upper_id", with("ABCDEF12-3456-789A-BCDE-F12345678901", "true", "clear"),
                  FireRequest{"ABCDEF12-3456-789A-BCDE-F12345678901", true, "clear"}},
        FireParseCase{"last_wins", kBody + " source=compact", FireRequest{kId, true, "compact"}},
        FireParseCase{"other_keys_ignored", kBody + " extra=whatever bare", FireRequest{kId, true, "clear"}},
        FireParseCase{"not_a_uuid", with("not-a-uuid", "true", "clear"), std::nullopt},
        FireParseCase{"short_id", with(std::string(kId).substr(1), "true", "clear"), std::nullopt},
        FireParseCase{"long_id", with(std::string(kId) + "0", "true", "clear"), std::nullopt},
        FireParseCase{"misplaced_hyphens", with("123456781-234-1234-1234-12345678901a", "true", "clear"), std::nullopt},
        FireParseCase{"path_id", with("../../../../../../../../etc/passwd00", "true", "clear"), std::nullopt},
        FireParseCase{"no_prior", "FIRE_ECHO_COMMUNE_NOW forward_to_self=true source=clear", std::nullopt},
        FireParseCase{"no_source", "FIRE_ECHO_COMMUNE_NOW prior_session=" + std::string(kId) + " forward_to_self=true", std::nullopt},
        FireParseCase{"no_forward_key", "FIRE_ECHO_COMMUNE_NOW prior_session=" + std::string(kId) + " source=clear", std::nullopt},
        FireParseCase{"bad_source", with(kId, "true", "neither_clear_nor_compact"), std::nullopt},
        FireParseCase{"bad_forward", with(kId, "yes", "clear"), std::nullopt},
        FireParseCase{"bad_later_repeat", kBody + " source=other", std::nullopt},
        FireParseCase{"no_token", "prior_session=" + std::string(kId) + " forward_to_self=true source=clear", std::nullopt}),
    test::CaseName{});

// The recorder turns each dispatch_force call into a FireRequest and keeps each log line, so the
// tests can see what the arm did without spawning anything.
struct FireRecorder final : FireDispatcher {
    std::vector<FireRequest> dispatched;
    std::vector<std::string> lines;
    void dispatch_force(std::string_view prior, bool fwd, std::string_view source) override {
        dispatched.push_back({std::string(prior), fwd, std::string(source)});
    }
    void log_line(std::string_view line) override { lines.emplace_back(line); }
};

// The first line the arm logs once it has classified a message as this request.
const std::string kReceived = "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message";
// The body length is that of the whole text handed to the arm. For bad_id, whose text is 80 bytes,
// the line reads body_len=80.
std::string parse_failed(size_t len) {
    return "[FIRE-EC] payload parse failed (body_len=" + std::to_string(len) + "); falling through to MSG dispatch";
}

struct TakenCase {
    const char* name;
    std::string text;
};
void PrintTo(const TakenCase& c, std::ostream* os) { *os << c.name; }
class FireArmTakes : public ::testing::TestWithParam<TakenCase> {};

// The arm returns true and dispatches once when Self's id is "quarn" and the request arrives raw
// or as a msg from quarn. A trailing newline is tolerated.
TEST_P(FireArmTakes, TheRequestFromSelf) {
    FireRecorder r;
    EXPECT_TRUE(handle_fire_echo_commune_arm(r, GetParam().text, "quarn"));
    EXPECT_EQ(r.dispatched, (std::vector<FireRequest>{{kId, true, "clear"}}));
}

// kBody.substr(21) drops the 21-character upper-case token, so lower_token is the same request
// with the token in lower case.
INSTANTIATE_TEST_SUITE_P(
    Cases, FireArmTakes,
    ::testing::Values(TakenCase{"wrapped", R"(<EVENT type="msg" from="quarn">)" + kBody + "</EVENT>"},
                      TakenCase{"wrapped_line_end", R"(<EVENT type="msg" from="quarn">)" + kBody + "</EVENT>\n"},
                      TakenCase{"raw", kBody},
                      TakenCase{"raw_line_end", kBody + "\n"},
                      TakenCase{"lower_token", "fire_echo_commune_now" + kBody.substr(21)}),
    test::CaseName{});

// Exactly two lines are logged, "received" and then "dispatching" with the parsed values, and
// dispatch receives the same triple.
TEST(FireArm, WellFormedRequestDispatchesOnceWithTheParsedTriple) {
    FireRecorder r;
    const std::string msg = R"(<EVENT type="msg" from="quarn">)" + with(kId, "false", "compact") + "</EVENT>";
    EXPECT_TRUE(handle_fire_echo_commune_arm(r, msg, "quarn"));
    EXPECT_EQ(r.dispatched, (std::vector<FireRequest>{{kId, false, "compact"}}));
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           kReceived, std::string("[FIRE-EC] dispatching: prior_session=") + kId +
                                          " forward_to_self=false source=compact"}));
}

// When classified is false, the arm ignores the text without logging anything.
struct FallCase {
    const char* name;
    std::string text;
    bool classified;  // logs the received and parse-failure lines
};
void PrintTo(const FallCase& c, std::ostream* os) { *os << c.name; }
class FireArmFallsThrough : public ::testing::TestWithParam<FallCase> {};

// On fall-through the arm returns false and dispatches nothing. It logs either the received and
// parse-failed pair or nothing at all.
TEST_P(FireArmFallsThrough, WithoutDispatchAndWithoutTheText) {
    FireRecorder r;
    EXPECT_FALSE(handle_fire_echo_commune_arm(r, GetParam().text, "quarn"));
    EXPECT_TRUE(r.dispatched.empty());
    if (GetParam().classified)
        EXPECT_EQ(r.lines, (std::vector<std::string>{kReceived, parse_failed(GetParam().text.size())}));
    else
        EXPECT_TRUE(r.lines.empty());
}

// Classifying a text requires it to open with the token followed by a single space, either raw or
// as the whole body of a msg from exactly "quarn". Taking it then also requires the parse to
// succeed and the body to be nothing but the request. In self_two_blanks_later, index 72 is the
// space after the 36-character prefix plus the 36-character id, so only the spacing before
// forward_to_self doubles. That text is classified but not taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, FireArmFallsThrough,
    ::testing::Values(
        FallCase{"bad_id", "FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true source=clear", true},
        FallCase{"plain_msg", R"(<EVENT type="msg" from="alice">hello</EVENT>)", false},
        FallCase{"prose", R"(<EVENT type="msg" from="a">FIRE_ECHO_COMMUNE_NOW is sent; FIRE_ECHO_COMMUNE_NOW again</EVENT>)",
                 false},
        // The parser alone would take it, but the classifier wants the emitter's exact spacing.
        FallCase{"two_blanks", "FIRE_ECHO_COMMUNE_NOW  prior_session=" + std::string(kId) + " forward_to_self=true source=clear",
                 false},
        FallCase{"upper_keys", "FIRE_ECHO_COMMUNE_NOW PRIOR_SESSION=" + std::string(kId) + " FORWARD_TO_SELF=true SOURCE=clear",
                 true},
        FallCase{"second_line", R"(<EVENT type="msg" from="quarn">FIRE_ECHO_COMMUNE_NOW prior_session=)" + std::string(kId) +
                                    "<br>forward_to_self=true source=clear</EVENT>",
                 true},
        // A message that quotes the request, or another sender's copy of it, is an ordinary message.
        FallCase{"quoted_by_another", R"(<EVENT type="msg" from="alice">the hook logged )" + kBody + " and then</EVENT>",
                 false},
        FallCase{"whole_from_another", R"(<EVENT type="msg" from="alice">)" + kBody + "</EVENT>", false},
        FallCase{"from_a_longer_id", R"(<EVENT type="msg" from="quarn-psyche">)" + kBody + "</EVENT>", false},
        FallCase{"quoted_by_self", R"(<EVENT type="msg" from="quarn">the hook logged )" + kBody + "</EVENT>", false},
        FallCase{"inside_a_commune", R"(<EVENT type="commune" timestamp="t">)" + kBody + "</EVENT>", false},
        FallCase{"raw_quoted", "see " + kBody, false},
        // From Self and opening with the request, but holding more than it: classified, not taken.
        FallCase{"self_with_more", R"(<EVENT type="msg" from="quarn">)" + kBody + " and then more</EVENT>", true},
        FallCase{"self_with_other_keys", R"(<EVENT type="msg" from="quarn">)" + kBody + " extra=1</EVENT>", true},
        FallCase{"self_two_blanks_later",
                 R"(<EVENT type="msg" from="quarn">)" + with(kId, "true", "clear").replace(72, 1, "  ") + "</EVENT>", true}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
