/*
 * Checks two id validators through GoogleTest parameterised suites. validate_id accepts a base of
 * 1 to 64 letters, digits, '_' or '-', which may be followed by a "-psyche", "-spine" or "-touch"
 * ending. validate_self_id also refuses any id that ends in one of those three endings. Each
 * refusal is checked for the id exactly as given, a token of the form INVALID_ID:<id>, and a
 * display text that names the rule broken.
 */
#include "perch/id_validate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

namespace vyk {
namespace {

class IdAccepted : public ::testing::TestWithParam<std::string> {};
// The accepted ids include a lone "-" or "_", and a 64-character base plus a companion ending: 64
// 'x' + "-psyche" is 71 characters and still passes.
TEST_P(IdAccepted, Passes) { EXPECT_TRUE(validate_id(GetParam())) << GetParam(); }
INSTANTIATE_TEST_SUITE_P(Ids, IdAccepted,
                         ::testing::Values("alpha", "alpha-1", "a_b_c", "A1", "skorrith", "X-Y-Z-9", "-", "_",
                                           std::string(64, 'x'), "quarn-psyche", std::string(64, 'x') + "-psyche", "q-spine",
                                           std::string(64, 'x') + "-spine", std::string(64, 'x') + "-touch"));

class IdRefused : public ::testing::TestWithParam<std::string> {};
// The error must hold the id unchanged, even when it is empty or holds a newline or a NUL, so a
// caller can report exactly what it was given.
TEST_P(IdRefused, CarriesTheIdAsGiven) {
    auto r = validate_id(GetParam());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().id, GetParam());
}

std::vector<std::string> refused_ids() {
    // Refused because of length (65 characters, with or without an ending), because of a character
    // outside the set (leading or trailing space, non-ASCII bytes, '.'), or because a '/' or '.'
    // sits before an ending.
    std::vector<std::string> ids = {"", "../x", std::string(65, 'x'), std::string(65, 'x') + "-psyche", std::string(65, 'x') + "-touch",
                                    "-spine-psyche-x/", "a.b-spine",
                                    "a.b-psyche", " alpha", "alpha ", "\xc3\xa9t\xc3\xa9", "."};
    // The NUL is appended separately because a std::string built from a C literal stops at its
    // first NUL; each character c gives the three-character id "a" + c + "b".
    for (char c : std::string("/\\ ;|&$`\"'.\n") + '\0') ids.push_back(std::string("a") + c + "b");
    return ids;
}
INSTANTIATE_TEST_SUITE_P(Ids, IdRefused, ::testing::ValuesIn(refused_ids()));

TEST(SelfId, IsTheShortFormOnlyAndNeverNamesAPsyche) {
    // Only the exact ending counts, so "-psych" and "quarn-psyche2" pass, and 64 'x' passes as the
    // short form.
    for (const std::string& id : std::vector<std::string>{"quarn", "psyche", "-psych", "quarn-psyche2", std::string(64, 'x')})
        EXPECT_TRUE(validate_self_id(id)) << id;
    for (const std::string& id : std::vector<std::string>{"quarn-psyche", "-psyche", "a-psyche-psyche",
                                                          std::string(64, 'x') + "-psyche", std::string(65, 'x'), "", "a/b"}) {
        auto r = validate_self_id(id);
        ASSERT_FALSE(r) << id;
        // A self-id refusal uses the same token shape as validate_id, whether it comes from the
        // ending or from the character rule.
        EXPECT_EQ(r.error().token(), "INVALID_ID:" + id);
    }
    // The ending refusal and the character-rule refusal give different display texts. The 65-'x'
    // id falls under the character rule, not the ending rule.
    EXPECT_EQ(validate_self_id("quarn-psyche").error().display(),
              "invalid agent_id 'quarn-psyche': a live agent id must not end in \"-psyche\"");
    EXPECT_EQ(validate_self_id(std::string(65, 'x')).error().display(),
              "invalid agent_id '" + std::string(65, 'x') + "': must match [A-Za-z0-9_-]{1,64}");
}

// A Self id never names one of an agent's companion perches: its psyche or its supervisors.
struct CompanionId {
    std::string id, suffix;
};
// Prints only the id, so a failing case is named by its id and not by raw struct bytes.
void PrintTo(const CompanionId& c, std::ostream* os) { *os << c.id; }
class SelfIdOfACompanion : public ::testing::TestWithParam<CompanionId> {};
TEST_P(SelfIdOfACompanion, IsRefusedNamingTheSuffix) {
    const auto& [id, suffix] = GetParam();
    // Each companion id is still a valid perch id, so the refusal below can only come from the
    // self-id rule.
    EXPECT_TRUE(validate_id(id)) << id;  // a perch id all the same
    auto r = validate_self_id(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().token(), "INVALID_ID:" + id);
    EXPECT_EQ(r.error().display(), "invalid agent_id '" + id + "': a live agent id must not end in \"" + suffix + "\"");
}
INSTANTIATE_TEST_SUITE_P(Ids, SelfIdOfACompanion,
                         ::testing::Values(CompanionId{"quarn-spine", "-spine"}, CompanionId{"quarn-touch", "-touch"},
                                           CompanionId{"quarn-psyche", "-psyche"}, CompanionId{"-spine", "-spine"},
                                           CompanionId{"quarn-psyche-touch", "-touch"},
                                           CompanionId{std::string(58, 'x') + "-spine", "-spine"}),
                         [](const auto& info) {
                             // The leading index keeps names distinct if two 20-character prefixes
                             // ever match. For example, index 0 with "quarn-spine" becomes
                             // "0quarn_spine", because GoogleTest names allow only letters, digits
                             // and '_'.
                             std::string name = std::to_string(info.index) + info.param.id.substr(0, 20);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(SelfId, NamesWithACompanionWordInsideStayValid) {
    // A companion word in the middle, at the start, joined with '_', or shortened does not count
    // as an ending.
    for (const std::string& id : std::vector<std::string>{"quarn-spine2", "spine", "touch-quarn", "quarn_touch", "-spin"})
        EXPECT_TRUE(validate_self_id(id)) << id;
}

TEST(IdValidate, RefusalTexts) {
    auto r = validate_id("a/b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid agent_id 'a/b': must match [A-Za-z0-9_-]{1,64}");
    EXPECT_EQ(r.error().token(), "INVALID_ID:a/b");
}

}  // namespace
}  // namespace vyk
