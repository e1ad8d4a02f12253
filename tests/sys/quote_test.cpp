#include "sys/quote.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/case_name.h"

namespace vyk {
namespace {

struct QuoteCase {
    const char* name;
    std::string input;
    std::string expected;  // without the surrounding quotes
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class QuoteDebug : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteDebug, QuotesAsDebugForm) {
    // The table gives outputs without quotes to stay readable, and the quotes are added here.
    EXPECT_EQ(quote_debug(GetParam().input), "\"" + GetParam().expected + "\"");
}

using namespace std::string_literals;

// The Nul case uses the s suffix so that the embedded zero byte stays in the std::string; a plain
// literal would end at it.
INSTANTIATE_TEST_SUITE_P(
    Table, QuoteDebug,
    ::testing::Values(
        QuoteCase{"Empty", "", ""},
        QuoteCase{"PlainAscii", "hello, world ~!", "hello, world ~!"},
        QuoteCase{"DoubleQuote", "say \"hi\"", "say \\\"hi\\\""},
        QuoteCase{"SingleQuoteKept", "it's", "it's"},
        QuoteCase{"Backslash", "a\\b", "a\\\\b"},
        QuoteCase{"TabCrLf", "a\tb\rc\nd", "a\\tb\\rc\\nd"},
        QuoteCase{"Nul", "a\0b"s, "a\\0b"},
        QuoteCase{"Escape", "\x1b[0m", "\\u{1b}[0m"},
        QuoteCase{"Delete", "\x7f", "\\u{7f}"},
        QuoteCase{"CombiningAcute", "e\xcc\x81", "e\\u{301}"},
        QuoteCase{"CombiningMarkFirst", "\xcc\x81x", "\\u{301}x"},
        QuoteCase{"VariationSelector", "\xe2\x9d\xa4\xef\xb8\x8f", "\xe2\x9d\xa4\\u{fe0f}"},
        QuoteCase{"ZeroWidthSpace", "a\xe2\x80\x8b" "b", "a\\u{200b}b"},
        QuoteCase{"SoftHyphen", "\xc2\xad", "\\u{ad}"},
        QuoteCase{"PrecomposedKept", "caf\xc3\xa9", "caf\xc3\xa9"},
        QuoteCase{"NoBreakSpace", "a\xc2\xa0" "b", "a\\u{a0}b"},
        QuoteCase{"IdeographicSpace", "\xe3\x80\x80", "\\u{3000}"},
        QuoteCase{"LineSeparator", "\xe2\x80\xa8", "\\u{2028}"},
        QuoteCase{"ParagraphSeparator", "\xe2\x80\xa9", "\\u{2029}"},
        QuoteCase{"Unassigned", "\xcd\xb8", "\\u{378}"},
        QuoteCase{"PrivateUse", "\xee\x80\x80", "\\u{e000}"},
        QuoteCase{"LastCodePoint", "\xf4\x8f\xbf\xbf", "\\u{10ffff}"},
        // Ideographs and Hangul syllables are listed in the database as first/last ranges.
        QuoteCase{"RangeListedLetters", "\xe4\xb8\xad\xed\x95\x9c", "\xe4\xb8\xad\xed\x95\x9c"},
        QuoteCase{"Emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        QuoteCase{"InvalidByte", "a\xff" "b", "a\xef\xbf\xbd" "b"},
        QuoteCase{"TruncatedSequence", "\xe2\x82", "\xef\xbf\xbd"},
        QuoteCase{"Overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        QuoteCase{"EncodedSurrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
