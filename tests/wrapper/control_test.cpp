/*
 * Table-driven checks of three text predicates from the wrapper's control code. They cover
 * recognising a raw init_signoff EVENT envelope, deciding whether poll output arrived whole, and
 * checking the 8-4-4-4-12 hex UUID shape. All three suites share Case: its name labels the test,
 * and its text and expected flag are the input and the required result.
 */
#include "wrapper/control.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace vyk {
namespace {

struct Case {
    const char* name;
    const char* text;
    bool expected;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class InitSignoff : public ::testing::TestWithParam<Case> {};
// On failure the input text is printed, since the case names alone do not show which quoting or
// spacing was tested.
TEST_P(InitSignoff, RecognisesOnlyTheRawEnvelopeOpening) {
    EXPECT_EQ(is_init_signoff_envelope(GetParam().text), GetParam().expected) << GetParam().text;
}
// The tag name and type value match regardless of case, and a raw opening counts even when nested
// inside another event. Prose mentions, entity-escaped forms, other types (file_drop with kind
// "signoff" among them), single quotes, doubled spaces and longer type names are all rejected.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitSignoff,
    ::testing::Values(
        Case{"empty", "", false}, Case{"prose", "init_signoff is the message that tears down the wrapper", false},
        Case{"prose_drain", "discussion of drain_stale_init_signoffs and its three call sites", false},
        Case{"envelope",
             R"(<EVENT type="init_signoff" timestamp="2026-05-16T00:52:00-07:00">Signoff initiated by Self</EVENT>)",
             true},
        Case{"envelope_final",
             R"(<EVENT type="init_signoff" timestamp="t" machine="m" project="p">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>bye</EVENT>)",
             true},
        Case{"upper_value", R"(<EVENT type="INIT_SIGNOFF" timestamp="...">body</EVENT>)", true},
        Case{"mixed_tag", R"(<Event TYPE="Init_Signoff">)", true},
        Case{"msg", R"(<EVENT type="msg" from="someone">hello world</EVENT>)", false},
        Case{"nested_raw", R"(<EVENT type="msg" from="x">see <EVENT type="init_signoff" timestamp="t">x</EVENT></EVENT>)",
             true},
        Case{"escaped", R"(<EVENT type="msg" from="x">discussing &lt;EVENT type=&quot;init_signoff&quot;&gt; for documentation</EVENT>)",
             false},
        Case{"echo_brief", R"(<EVENT type="echo_commune" from="p">init_signoff, &quot;init_signoff&quot; and drain_stale_init_signoffs</EVENT>)",
             false},
        Case{"legacy_prose", "INIT_SIGNOFF (ts): body", false},
        Case{"file_drop_signoff", R"(<EVENT type="file_drop" kind="signoff" path="/p" from="q"></EVENT>)", false},
        Case{"single_quotes", "<EVENT type='init_signoff'>", false},
        Case{"two_blanks", R"(<EVENT  type="init_signoff">)", false},
        Case{"longer_identifier", R"(<EVENT type="init_signoff_v2">)", false}),
    test::CaseName{});

class WholePollOutput : public ::testing::TestWithParam<Case> {};
// Output counts as whole only when it ends in a line feed. Empty output, a cut-off envelope and
// one ending in a bare carriage return are not deliveries.
TEST_P(WholePollOutput, IsADeliveryOnlyWithItsLineEnd) {
    EXPECT_EQ(is_whole_poll_output(GetParam().text), GetParam().expected) << GetParam().text;
}
INSTANTIATE_TEST_SUITE_P(Cases, WholePollOutput,
                         ::testing::Values(Case{"nothing", "", false},
                                           Case{"line", "<EVENT type=\"msg\" from=\"a\">hi</EVENT>\n", true},
                                           Case{"pulse", "PULSE_TRIGGER (2026-12-16T00:00:00Z)\n", true},
                                           Case{"cut_short", "<EVENT type=\"msg\" from=\"a\">h", false},
                                           Case{"cut_after_its_return", "<EVENT type=\"msg\">hi</EVENT>\r", false}),
                         test::CaseName{});

class UuidShape : public ::testing::TestWithParam<Case> {};
// Upper- and lower-case hex are both accepted. The total length, each hyphen position and every
// character are checked, and the empty string fails.
TEST_P(UuidShape, IsExactly8_4_4_4_12Hex) { EXPECT_EQ(is_uuid_shape(GetParam().text), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(Cases, UuidShape,
                         ::testing::Values(Case{"lower", "12345678-1234-1234-1234-123456789012", true},
                                           Case{"upper", "ABCDEF12-3456-789A-BCDE-F12345678901", true},
                                           Case{"short", "12345678-1234-1234-1234-12345678901", false},
                                           Case{"long", "12345678-1234-1234-1234-1234567890123", false},
                                           Case{"hyphens_moved", "123456781-234-1234-1234-12345678901a", false},
                                           Case{"non_hex", "g2345678-1234-1234-1234-123456789012", false},
                                           Case{"slash", "12345678/1234-1234-1234-123456789012", false},
                                           Case{"dot", "12345678-1234-1234-1234-12345678901.", false},
                                           Case{"empty", "", false}),
                         test::CaseName{});

}  // namespace
}  // namespace vyk
