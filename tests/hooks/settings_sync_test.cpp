// SessionStart's version and settings steps, in process: version directory names, the `VYK`
// value of an environment file, and the settings update.
#include "hooks/settings_sync.h"
#include "hooks/trampoline.h"

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "sys/json.h"

namespace vyk::plugin_session_start {
namespace {

// Each case pairs a directory name with the triple parse_version should return, or nothing if the
// name is rejected.
struct VersionCase {
    const char* name;
    std::optional<VersionTriple> want;
};
// Case names are printed through print_case_text, so the empty name still shows readably in
// failures.
void PrintTo(const VersionCase& c, std::ostream* os) { test::print_case_text(c.name, os); }
class VersionNames : public ::testing::TestWithParam<VersionCase> {};
TEST_P(VersionNames, ThreeDecimalPartsOnly) { EXPECT_EQ(parse_version(GetParam().name), GetParam().want); }
// Leading zeros are accepted and 4294967295 fits, but 4294967296 overflows 32 bits and is
// rejected. Two or four parts, a non-digit, a "v" prefix, an empty part and an empty name are all
// rejected.
INSTANTIATE_TEST_SUITE_P(
    Names, VersionNames,
    ::testing::Values(VersionCase{"1.10.15", VersionTriple{1, 10, 15}}, VersionCase{"01.2.3", VersionTriple{1, 2, 3}},
                      VersionCase{"4294967295.0.0", VersionTriple{4294967295u, 0, 0}},
                      VersionCase{"4294967296.0.0", std::nullopt}, VersionCase{"1.10", std::nullopt},
                      VersionCase{"1.10.15.2", std::nullopt}, VersionCase{"1.10.x", std::nullopt},
                      VersionCase{"v1.10.15", std::nullopt}, VersionCase{"1..2", std::nullopt},
                      VersionCase{"build", std::nullopt}, VersionCase{"", std::nullopt}));

TEST(Versions, CompareByNumberPartByPart) {
    // Parts are compared as numbers, not as text: 1.10.0 beats 1.9.9 because 10 > 9, although "1"
    // sorts before "9".
    EXPECT_GT(*parse_version("1.10.0"), *parse_version("1.9.9"));
    EXPECT_GT(*parse_version("2.0.0"), *parse_version("1.99.99"));
    // Leading zeros are dropped during parsing, so 01.02.03 and 1.2.3 are the same version.
    EXPECT_EQ(*parse_version("01.02.03"), *parse_version("1.2.3"));
}

TEST(EnvFileVyk, LastQuotedVykLineUnescaped) {
    // When several lines match, the last export VYK line wins.
    EXPECT_EQ(parse_vyk_from_env_file("export VYK=\"/old/path/vyk.exe\"\nexport LIVE=\"/old/path/vyk.exe live\"\n"
                                      "export VYK=\"/new/path/vyk.exe\"\n"),
              "/new/path/vyk.exe");
    // The key must be exactly VYK: VYK_SESSION_ID begins the same way but does not match.
    EXPECT_EQ(parse_vyk_from_env_file("export VYK_SESSION_ID=\"abc\"\n"), std::nullopt);
    EXPECT_EQ(parse_vyk_from_env_file(""), std::nullopt);
    // The quoted form as the environment file's writer escapes it, CRLF endings, an unended line.
    EXPECT_EQ(parse_vyk_from_env_file("export VYK=\"/a \\\"b\\\"/\\$x/vyk\"\r\nexport VYK=\"/cut"),
              "/a \"b\"/$x/vyk");
    // Only the quoted form is read: an unquoted value yields nothing.
    EXPECT_EQ(parse_vyk_from_env_file("export VYK=/unquoted\n"), std::nullopt);
}

// Each case gives a settings document, the VYK path to apply and the expected compact result,
// where an unset result means no write is needed.
struct UpdateCase {
    const char* name;
    const char* current;
    std::string vyk;                  // expected VYK; LIVE is it and " live"
    std::optional<std::string> want;  // compact; nothing: no write
};
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }
class SettingsUpdate : public ::testing::TestWithParam<UpdateCase> {};
TEST_P(SettingsUpdate, SetsBothKeysInPlaceAndKeepsEverythingElse) {
    const auto current = parse_json_strict(GetParam().current);
    ASSERT_TRUE(current);
    // LIVE is always derived as the VYK path followed by " live", which matches the form the cases
    // expect.
    const auto next = compute_settings_update(*current, GetParam().vyk, GetParam().vyk + " live");
    if (!GetParam().want) {
        EXPECT_EQ(next, std::nullopt) << dump_compact(*next);
        return;
    }
    ASSERT_TRUE(next);
    EXPECT_EQ(dump_compact(*next), *GetParam().want);
}
// Existing keys keep their positions, and an added env goes at the end of the root. An env that is
// not an object, or a LIVE that is not a string, is replaced where it stands. Numbers come back in
// the parsed form (1.50 as 1.5, 1e3 as 1000.0). A root that is not an object gives no update.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsUpdate,
    ::testing::Values(
        UpdateCase{"in_step", R"({"env":{"VYK":"X","LIVE":"X live"}})", "X", std::nullopt},
        UpdateCase{"in_step_with_others", R"({"env":{"A":"1","LIVE":"X live","VYK":"X"},"z":1})", "X", std::nullopt},
        UpdateCase{"old_values_in_place",
                   R"({"permissions":{"allow":["A","B"]},"env":{"VYK":"OLD","LIVE":"OLD live"}})", "NEW",
                   R"({"permissions":{"allow":["A","B"]},"env":{"VYK":"NEW","LIVE":"NEW live"}})"},
        UpdateCase{"no_env", R"({"permissions":{"allow":["A"]}})", "X",
                   R"({"permissions":{"allow":["A"]},"env":{"VYK":"X","LIVE":"X live"}})"},
        UpdateCase{"env_not_object", R"({"env":"oops","b":2})", "X", R"({"env":{"VYK":"X","LIVE":"X live"},"b":2})"},
        UpdateCase{"live_missing", R"({"env":{"VYK":"X"}})", "X", R"({"env":{"VYK":"X","LIVE":"X live"}})"},
        UpdateCase{"live_not_text", R"({"env":{"VYK":"X","LIVE":5}})", "X", R"({"env":{"VYK":"X","LIVE":"X live"}})"},
        UpdateCase{"other_entries_kept", R"({"env":{"A":"1","LIVE":"o","B":2,"VYK":"o","C":"3"}})", "NEW",
                   R"({"env":{"A":"1","LIVE":"NEW live","B":2,"VYK":"NEW","C":"3"}})"},
        UpdateCase{"numbers_as_the_host_reads_them", R"({"cleanupPeriodDays":1.50,"n":1e3})", "NEW",
                   R"({"cleanupPeriodDays":1.5,"n":1000.0,"env":{"VYK":"NEW","LIVE":"NEW live"}})"},
        UpdateCase{"array_root", "[1,2,3]", "X", std::nullopt},
        UpdateCase{"string_root", R"("string")", "X", std::nullopt}),
    test::CaseName{});

}  // namespace
}  // namespace vyk::plugin_session_start
