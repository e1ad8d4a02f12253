#include "sys/text.h"

#include <gtest/gtest.h>

namespace vyk {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space(" \t\r\n abc \xC2\xA0\xE3\x80\x80"), "abc");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
    EXPECT_EQ(trim_white_space_end("  a b \n"), "  a b");
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(trim_white_space("\xFF "), "\xFF");
}

TEST(Text, FirstLineDropsTheCarriageReturnBeforeTheFeed) {
    EXPECT_EQ(first_line("a\r\nb"), "a");
    EXPECT_EQ(first_line("a\rb"), "a\rb");
    EXPECT_EQ(first_line(""), "");
}

TEST(Text, CapCountsCharactersNotBytes) {
    EXPECT_EQ(cap_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xC3\xA9");
    EXPECT_EQ(cap_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
    EXPECT_EQ(char_count("a\xF0\x9F\x8E\x89"), 2u);
}

TEST(Text, EscapeControlsWritesOutEveryControlButTheTab) {
    EXPECT_EQ(escape_controls("a\r\nb\tc\x1b[0m\x7f\x01"), "a\\r\\nb\tc\\x1b[0m\\x7f\\x01");
    EXPECT_EQ(escape_controls("\xC2\x9B" "2J \xC2\xA0\xC3\xA9"), "\\u009b2J \xC2\xA0\xC3\xA9");  // C1 CSI; NBSP and é stay
    EXPECT_EQ(escape_controls("\xC2"), "\xC2");  // a cut character is left as it is
    EXPECT_EQ(escape_controls("plain \\x1b"), "plain \\x1b");
}

TEST(Text, OneLineFoldsInnerBreaks) {
    EXPECT_EQ(one_line("  fatal: a\r\nhint: b\nc\rd\n"), "fatal: a; hint: b; c; d");
}

}  // namespace
}  // namespace vyk
