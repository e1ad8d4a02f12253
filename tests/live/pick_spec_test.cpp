/*
 * Tests sanitize_repo_prefix and the starter pool. Sanitizing keeps only letters, digits, '-' and
 * '_', drops every other byte, including each byte of a multibyte character, and truncates the
 * result to 52. A name left empty gives no prefix. starter_label joins a prefix and a starter name
 * with '-', or returns the bare name without a prefix.
 */
#include "live/pick_spec.h"

#include <gtest/gtest.h>

#include "perch/id_validate.h"
#include "support/case_name.h"

namespace vyk::pick_spec {
namespace {

struct PrefixCase {
    std::string name;
    std::optional<std::string> prefix;
};
// Prints the case name through a helper that keeps odd bytes, such as the non-ASCII name, readable
// in test names.
void PrintTo(const PrefixCase& c, std::ostream* os) { test::print_case_text(c.name, os); }
class RepoPrefix : public ::testing::TestWithParam<PrefixCase> {};
TEST_P(RepoPrefix, KeepsIdCharactersAndAtMost52) { EXPECT_EQ(sanitize_repo_prefix(GetParam().name), GetParam().prefix); }
INSTANTIATE_TEST_SUITE_P(Names, RepoPrefix,
                         ::testing::Values(PrefixCase{"my.project", "myproject"}, PrefixCase{"foo bar", "foobar"},
                                           PrefixCase{"repo(1)", "repo1"}, PrefixCase{"traceable-reqs", "traceable-reqs"},
                                           PrefixCase{"snake_Case_name", "snake_Case_name"},
                                           PrefixCase{"caf\xC3\xA9", "caf"}, PrefixCase{".", std::nullopt},
                                           PrefixCase{"...", std::nullopt}, PrefixCase{"", std::nullopt},
                                           PrefixCase{std::string(60, 'a'), std::string(52, 'a')}));

TEST(StarterPool, TenValidStartersAndTheLongestLabelIsAValidId) {
    ASSERT_EQ(STARTER_POOL.size(), 10u);
    EXPECT_EQ(STARTER_POOL[0].name, "bug-handler");
    EXPECT_EQ(STARTER_POOL[9].description, "starter: build/CI runs");
    for (const Starter& s : STARTER_POOL) EXPECT_TRUE(validate_id(s.name)) << s.name;
    // 52 prefix characters plus '-' plus the 11 of "bug-handler" give exactly 64, so the longest
    // label is still a valid id.
    const std::string longest = starter_label(std::string(52, 'p'), "bug-handler");
    EXPECT_EQ(longest.size(), 64u);
    EXPECT_TRUE(validate_id(longest));
    EXPECT_EQ(starter_label(std::nullopt, "scout"), "scout");
    EXPECT_EQ(starter_label("repo", "scout"), "repo-scout");
}

}  // namespace
}  // namespace vyk::pick_spec
