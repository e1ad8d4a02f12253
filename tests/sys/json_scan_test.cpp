/*
 * Checks a scan that accepts a whole text only as one JSON object and decodes just the asked
 * top-level keys. Each result holds one field per asked key, in the asked order rather than the
 * text's, marked text, null, other, absent or doubled. The syntax cases also go through the strict
 * reader, so both keep accepting the same objects.
 */
#include "sys/json_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.h"
#include "sys/json.h"

namespace vyk {
namespace {

using Kind = ScannedField::Kind;
// The latest time point, so only the one scan given a past time can end on its deadline.
const auto kNoDeadline = std::chrono::steady_clock::time_point::max();

// Asks for "a" then "b": slot 0 of each result checked below is "a" and slot 1 is "b".
std::optional<std::vector<ScannedField>> scan(std::string_view text) {
    return scan_json_top_level(text, {"a", "b"}, kNoDeadline);
}

struct SyntaxCase {
    const char* text;
    // Whether both the scan and the strict reader take the text as one object.
    bool object;
};
void PrintTo(const SyntaxCase& c, std::ostream* os) { test::print_case_text(c.text, os); }
class ScanSyntax : public ::testing::TestWithParam<SyntaxCase> {};

// The scan accepts exactly the texts the strict reader takes for one object (none here holds a
// duplicate key or a lone surrogate, where the two differ on purpose).
TEST_P(ScanSyntax, AcceptsWhatTheStrictReaderAcceptsAsAnObject) {
    const auto& c = GetParam();
    EXPECT_EQ(scan(c.text).has_value(), c.object);
    auto strict = parse_json_strict(c.text);
    EXPECT_EQ(strict && strict->is_object(), c.object);
}
INSTANTIATE_TEST_SUITE_P(
    Texts, ScanSyntax,
    ::testing::Values(SyntaxCase{"{}", true}, SyntaxCase{" \r\n\t{ } \n", true}, SyntaxCase{"\xEF\xBB\xBF{}", true},
                      SyntaxCase{R"({"x":[1,-0.5e+3,2E-2,true,false,null,"s",{},[],{"y":[[]]}]})", true},
                      SyntaxCase{R"({"x":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", true},
                      SyntaxCase{R"({"a":"x","b":{"a":1}})", true}, SyntaxCase{"[]", false}, SyntaxCase{"\"a\"", false},
                      SyntaxCase{"", false}, SyntaxCase{"{", false}, SyntaxCase{R"({"x":1,})", false},
                      SyntaxCase{R"({"x" 1})", false}, SyntaxCase{R"({x:1})", false}, SyntaxCase{R"({"x":01})", false},
                      SyntaxCase{R"({"x":1.})", false}, SyntaxCase{R"({"x":-})", false}, SyntaxCase{R"({"x":1e})", false},
                      SyntaxCase{R"({"x":tru})", false}, SyntaxCase{R"({"x":nullx})", false},
                      SyntaxCase{R"({"a":nul})", false}, SyntaxCase{R"({"x":[1 2]})", false},
                      SyntaxCase{R"({"x":[1,]})", false}, SyntaxCase{R"({"x":{"y":1]})", false},
                      SyntaxCase{R"({"x":"\x"})", false}, SyntaxCase{R"({"x":"\u12"})", false},
                      SyntaxCase{"{\"x\":\"a\tb\"}", false}, SyntaxCase{R"({"x":"open})", false},
                      SyntaxCase{R"({"x":1} {})", false}, SyntaxCase{R"({"x":1}})", false}));

TEST(JsonScan, DecodesOnlyTheAskedTopLevelKeys) {
    auto f = scan(R"({"b":null,"c":{"a":"nested"},"a":"t\u00e9xt"})");
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)[0], (ScannedField{Kind::text, "t\xC3\xA9xt"}));
    EXPECT_EQ((*f)[1], (ScannedField{Kind::null, ""}));

    // An object value is kept only as other, and a key found only deeper down is absent.
    f = scan(R"({"a":{"x":1},"c":"z"})");
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)[0].kind, Kind::other);
    EXPECT_EQ((*f)[1].kind, Kind::absent);
}

TEST(JsonScan, DoublesAtTheTopAreMarkedAndNestedOnesAndLoneSurrogatesPassUnjudged) {
    // The repeated top-level "a" makes slot 0 doubled, but the repeated "k" inside b's object
    // leaves b as other; the unasked "c" holds a lone surrogate, and the scan still succeeds.
    auto f = scan(R"({"a":"1","b":{"k":1,"k":2},"a":"2","c":"\ud83d"})");
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)[0].kind, Kind::doubled);
    EXPECT_EQ((*f)[1].kind, Kind::other);
    // A lone surrogate in an asked key's value is no text, and the value of a doubled key stays doubled.
    f = scan(R"({"a":"x\udc00y","b":null,"b":"t"})");
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)[0].kind, Kind::other);
    EXPECT_EQ((*f)[1].kind, Kind::doubled);
}

TEST(JsonScan, DeepNestingCostsNoStackAndAPassedDeadlineEndsTheScan) {
    // A 200000-deep array comes before the asked key, so the scan must get past all of it to reach
    // "a".
    const std::string deep = "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"a\":\"s\"}";
    auto f = scan(deep);
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)[0].text, "s");
    // One second ago: the same valid text then gives no result, just as a syntax error would.
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    EXPECT_EQ(scan_json_top_level(deep, {"a"}, past), std::nullopt);
}

}  // namespace
}  // namespace vyk
