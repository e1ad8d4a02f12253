/*
 * Tests the psyche wrapper's hand-off file, wrapper-state.json in the perch directory, which holds
 * a session uuid, a generation and a last fresh launch epoch. It covers the pretty-printed write
 * that leaves no .tmp file, the plain read that keeps the file, and load_and_delete, which removes
 * the file whether it parsed or not. It also checks that inspect_wrapper_state tells a missing
 * file from a malformed one, and that the parser takes exactly three typed keys.
 */
#include "perch/wrapper_state.h"

#include <gtest/gtest.h>

#include "perch/paths.h"
#include "support/case_name.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

class WrapperStateFile : public test::HomeTest {};

const WrapperHandoffState kQuarn{"e0616fa0-1234-5678-9abc-deadbeefcafe", 7, 1714000000};

TEST_F(WrapperStateFile, WriteThenReadIsEqualAndLeavesTheFile) {
    ASSERT_TRUE(write_wrapper_state("quarn-psyche", kQuarn));
    const fs::path path = wrapper_state_path("quarn-psyche");
    EXPECT_EQ(path, perch_dir("quarn-psyche") / "wrapper-state.json");
    // Two-space indentation, keys in the order session_uuid, gen, last_fresh_launch_epoch, and no
    // trailing newline.
    EXPECT_EQ(test::read_file(path), "{\n  \"session_uuid\": \"e0616fa0-1234-5678-9abc-deadbeefcafe\",\n"
                                     "  \"gen\": 7,\n  \"last_fresh_launch_epoch\": 1714000000\n}");
    // Reading twice gives the same value, so the plain read does not consume the file.
    EXPECT_EQ(read_wrapper_state("quarn-psyche"), kQuarn);
    EXPECT_EQ(read_wrapper_state("quarn-psyche"), kQuarn);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    EXPECT_EQ(read_wrapper_state("never-spawned-psyche"), std::nullopt);
    EXPECT_EQ(describe(kQuarn), "WrapperHandoffState { session_uuid: \"e0616fa0-1234-5678-9abc-deadbeefcafe\", "
                                "gen: 7, last_fresh_launch_epoch: 1714000000 }");
}

TEST_F(WrapperStateFile, ConsumingReadRemovesWhatItRead) {
    const fs::path path = home() / "x" / "wrapper-state.json";
    EXPECT_EQ(load_and_delete(path), std::nullopt);  // missing: nothing, nothing touched
    fs::create_directories(path.parent_path());
    const WrapperHandoffState abc{"abc-123", 42, 1714000000};
    ASSERT_TRUE(write_atomic(path, abc));
    EXPECT_FALSE(fs::exists(path.parent_path() / "wrapper-state.json.tmp"));
    EXPECT_EQ(load_and_delete(path), abc);
    EXPECT_FALSE(fs::exists(path));
    // A file that is not JSON is removed too, though nothing is returned.
    test::write_file(path, "not json");
    EXPECT_EQ(load_and_delete(path), std::nullopt);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(WrapperStateFile, MalformedFileIsKeptByTheNonDestructiveRead) {
    // The plain read gives nothing for an unparsable file but keeps it, and inspect reports it as
    // malformed, not missing.
    test::write_file(wrapper_state_path("quarn-psyche"), "not valid json {{");
    EXPECT_EQ(read_wrapper_state("quarn-psyche"), std::nullopt);
    EXPECT_TRUE(fs::exists(wrapper_state_path("quarn-psyche")));
    EXPECT_EQ(inspect_wrapper_state(wrapper_state_path("quarn-psyche")).kind, StateFileKind::malformed);
    EXPECT_EQ(inspect_wrapper_state(wrapper_state_path("other-psyche")).kind, StateFileKind::missing);
}

struct ParseCase {
    const char* name;
    const char* text;
    bool valid;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
class WrapperStateParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(WrapperStateParse, AcceptsExactlyTheThreeTypedKeys) {
    EXPECT_EQ(parse_wrapper_state(GetParam().text).has_value(), GetParam().valid) << GetParam().text;
}

// Key order and unknown keys do not matter, and the epoch may be negative. gen must be an integer
// from 0 to 4294967295 and the epoch must fit a signed 64-bit integer; a missing or duplicated
// key, an empty uuid, trailing text or a non-object is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapperStateParse,
    ::testing::Values(
        ParseCase{"any_order_extra_key", R"({"gen":1,"x":[1],"last_fresh_launch_epoch":-5,"session_uuid":"u"})", true},
        ParseCase{"gen_max", R"({"session_uuid":"u","gen":4294967295,"last_fresh_launch_epoch":0})", true},
        ParseCase{"gen_too_big", R"({"session_uuid":"u","gen":4294967296,"last_fresh_launch_epoch":0})", false},
        ParseCase{"gen_negative", R"({"session_uuid":"u","gen":-1,"last_fresh_launch_epoch":0})", false},
        ParseCase{"gen_float", R"({"session_uuid":"u","gen":1.5,"last_fresh_launch_epoch":0})", false},
        ParseCase{"epoch_too_big", R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":9223372036854775808})",
                  false},
        ParseCase{"epoch_string", R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":"1"})", false},
        ParseCase{"missing_key", R"({"session_uuid":"u","gen":1})", false},
        ParseCase{"duplicate_key", R"({"session_uuid":"u","gen":1,"gen":2,"last_fresh_launch_epoch":0})", false},
        // A record that names no session is no take-over.
        ParseCase{"empty_uuid", R"({"session_uuid":"","gen":1,"last_fresh_launch_epoch":0})", false},
        ParseCase{"array", "[]", false}, ParseCase{"trailing", R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":0} x)", false}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
