/*
 * Checks the text helpers on literal UTF-8 byte strings: trimming Unicode white space, taking the
 * first line, capping by characters, escaping controls, the wider printable escape and folding
 * output into one line. escape_controls writes out control characters only; printable also writes
 * out line and paragraph separators and the bidirectional controls and marks, and turns ill-formed
 * UTF-8 into U+FFFD before it looks for them. The parameterised printable cases list each such
 * character with some of its neighbours that must stay as they are.
 */
#include "sys/text.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace vyk {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    // Multi-byte white space at either end is trimmed along with ASCII white space.
    EXPECT_EQ(trim_white_space(" \t\r\n abc \xC2\xA0\xE3\x80\x80"), "abc");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
    // The _end form leaves leading space alone.
    EXPECT_EQ(trim_white_space_end("  a b \n"), "  a b");
    EXPECT_EQ(trim_white_space("   "), "");
    // An ill-formed byte is neither white space nor removed; only the space after it goes.
    EXPECT_EQ(trim_white_space("\xFF "), "\xFF");
}

TEST(Text, FirstLineDropsTheCarriageReturnBeforeTheFeed) {
    // Only a carriage return directly before the feed is dropped; a lone one stays inside the
    // line, and an empty input gives an empty line.
    EXPECT_EQ(first_line("a\r\nb"), "a");
    EXPECT_EQ(first_line("a\rb"), "a\rb");
    EXPECT_EQ(first_line(""), "");
}

TEST(Text, CapCountsCharactersNotBytes) {
    // Each two-byte character counts once: three fit a cap of 3, while with a cap of 2 the first
    // two are kept and a single marker character follows.
    EXPECT_EQ(cap_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xC3\xA9");
    EXPECT_EQ(cap_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
    // A four-byte sequence counts as one character: 1 + 1 = 2.
    EXPECT_EQ(char_count("a\xF0\x9F\x8E\x89"), 2u);
}

TEST(Text, EscapeControlsWritesOutEveryControlButTheTab) {
    // CR and LF become backslash escapes, ESC, DEL and 0x01 become \xNN, and the tab stays as it
    // is.
    EXPECT_EQ(escape_controls("a\r\nb\tc\x1b[0m\x7f\x01"), "a\\r\\nb\tc\\x1b[0m\\x7f\\x01");
    EXPECT_EQ(escape_controls("\xC2\x9B" "2J \xC2\xA0\xC3\xA9"), "\\u009b2J \xC2\xA0\xC3\xA9");  // C1 CSI; NBSP and é stay
    EXPECT_EQ(escape_controls("\xC2"), "\xC2");  // a cut character is left as it is
    // A backslash already in the text is not doubled, so escape text passes through unchanged.
    EXPECT_EQ(escape_controls("plain \\x1b"), "plain \\x1b");
    // Lines the logs wrote before keep their form: the reordering controls are `printable`'s.
    EXPECT_EQ(escape_controls("a\xE2\x80\xAE" "b\xE2\x80\xA8"), "a\xE2\x80\xAE" "b\xE2\x80\xA8");
}

// name is the test name, raw the input and shown what printable must return.
struct PrintableCase {
    const char* name;
    std::string raw;
    std::string shown;
};
void PrintTo(const PrintableCase& c, std::ostream* os) { *os << c.name; }

class Printable : public ::testing::TestWithParam<PrintableCase> {};

TEST_P(Printable, WritesOutWhatCouldReorderOrBreakTheLine) { EXPECT_EQ(printable(GetParam().raw), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Printable,
    ::testing::Values(
        // ASCII: the fast path, controls still written out.
        PrintableCase{"plain_ascii", "/home/u/.local/share/qel", "/home/u/.local/share/qel"},
        PrintableCase{"ascii_controls", "a\nb\rc\x1b[2J\x7f\td", "a\\nb\\rc\\x1b[2J\\x7f\td"},
        PrintableCase{"empty", "", ""},
        PrintableCase{"escape_text_stays", "plain \\u202e", "plain \\u202e"},
        // Line and paragraph separators, bidirectional embeddings, overrides and isolates.
        PrintableCase{"line_separator", "a\xE2\x80\xA8" "b", "a\\u2028b"},
        PrintableCase{"paragraph_separator", "a\xE2\x80\xA9" "b", "a\\u2029b"},
        PrintableCase{"left_to_right_embedding", "a\xE2\x80\xAA" "b", "a\\u202ab"},
        PrintableCase{"right_to_left_embedding", "a\xE2\x80\xAB" "b", "a\\u202bb"},
        PrintableCase{"pop_directional_formatting", "a\xE2\x80\xAC" "b", "a\\u202cb"},
        PrintableCase{"left_to_right_override", "a\xE2\x80\xAD" "b", "a\\u202db"},
        PrintableCase{"right_to_left_override", "a\xE2\x80\xAE" "b", "a\\u202eb"},
        PrintableCase{"left_to_right_isolate", "a\xE2\x81\xA6" "b", "a\\u2066b"},
        PrintableCase{"right_to_left_isolate", "a\xE2\x81\xA7" "b", "a\\u2067b"},
        PrintableCase{"first_strong_isolate", "a\xE2\x81\xA8" "b", "a\\u2068b"},
        PrintableCase{"pop_directional_isolate", "a\xE2\x81\xA9" "b", "a\\u2069b"},
        PrintableCase{"override_at_both_ends", "\xE2\x80\xAE" "gpj.exe\xE2\x80\xAC", "\\u202egpj.exe\\u202c"},
        // The direction marks.
        PrintableCase{"left_to_right_mark", "a\xE2\x80\x8E" "b", "a\\u200eb"},
        PrintableCase{"right_to_left_mark", "a\xE2\x80\x8F" "b", "a\\u200fb"},
        PrintableCase{"arabic_letter_mark", "a\xD8\x9C" "b", "a\\u061cb"},
        PrintableCase{"marks_at_both_ends", "\xD8\x9C" "x\xE2\x80\x8F", "\\u061cx\\u200f"},
        // Their neighbours are ordinary characters.
        PrintableCase{"neighbours_stay", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\xA6",
                      "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\xA6"},
        PrintableCase{"neighbours_of_the_marks_stay", "\xE2\x80\x8D\xE2\x80\x90\xD8\x9B\xD8\x9D\xD8\xA7",
                      "\xE2\x80\x8D\xE2\x80\x90\xD8\x9B\xD8\x9D\xD8\xA7"},
        PrintableCase{"other_text_stays", "caf\xC3\xA9 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x8E\x89",
                      "caf\xC3\xA9 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x8E\x89"},
        PrintableCase{"with_controls", "\xC2\x9B" "2J\n\xE2\x80\xAE" "x", "\\u009b2J\\n\\u202ex"},
        // Ill-formed UTF-8 becomes U+FFFD first: a cut or a stray byte never hides a control.
        PrintableCase{"invalid_then_override", "\xFF\xE2\x80\xAE" "x", "\xEF\xBF\xBD\\u202ex"},
        PrintableCase{"cut_override", "x\xE2\x80", "x\xEF\xBF\xBD"},
        PrintableCase{"overlong_override", "x\xF0\x82\x80\xAE" "y", "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy"},
        PrintableCase{"raw_c1_byte", "x\x9B" "2J", "x\xEF\xBF\xBD" "2J"}),
    test::CaseName{});

TEST(Text, OneLineFoldsInnerBreaks) {
    // Both ends are trimmed and each CRLF, LF or lone CR becomes "; ", so one message over four
    // lines becomes four parts.
    EXPECT_EQ(one_line("  fatal: a\r\nhint: b\nc\rd\n"), "fatal: a; hint: b; c; d");
}

}  // namespace
}  // namespace vyk
