#include "sys/json.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vyk {
namespace {

struct TopLevelCase {
    const char* text;
    bool parses;
    std::set<std::string> doubled;
};
void PrintTo(const TopLevelCase& c, std::ostream* os) { *os << c.text; }

class JsonTopLevel : public ::testing::TestWithParam<TopLevelCase> {};

// Only the top-level object's doubled keys are reported; duplicates deeper down or in an array
// are accepted, and anything that is no single JSON value is refused.
TEST_P(JsonTopLevel, ReportsOnlyTheTopLevelObjectsDoubledKeys) {
    const auto& c = GetParam();
    auto r = parse_json_top_level(c.text);
    ASSERT_EQ(r.has_value(), c.parses) << c.text;
    if (r) {
        EXPECT_EQ(r->doubled, c.doubled) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTopLevel,
    ::testing::Values(TopLevelCase{R"({"a":1,"b":2})", true, {}},
                      TopLevelCase{R"({"a":1,"a":2,"b":3,"b":4,"a":5})", true, {"a", "b"}},
                      TopLevelCase{R"({"a":{"x":1,"x":2},"b":[{"y":1,"y":2}]})", true, {}},
                      TopLevelCase{R"([{"a":1,"a":2}])", true, {}},
                      TopLevelCase{R"({"a":{"a":1},"a":2})", true, {"a"}},
                      TopLevelCase{R"({"a":1} x)", false, {}},
                      TopLevelCase{"not json", false, {}},
                      TopLevelCase{"", false, {}}));

TEST(JsonTopLevelValue, KeepsTheLaterValueOfADoubledKey) {
    auto r = parse_json_top_level(R"({"k":"first","k":"second"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(json_string(r->value, "k"), "second");
}

}  // namespace
}  // namespace vyk
