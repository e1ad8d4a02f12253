/*
 * Tests the per-agent status record stored as compact JSON at home()/status/<id>.json.
 * write_psyche_status emits the keys generation, session_name and last_started in that order. It
 * replaces any earlier file by renaming a temporary sibling, so a reader sees either the old
 * record or the new one, never a partial file. read_psyche_status accepts any key order, any
 * whitespace and extra keys. It gives no record for a missing file or for any value that fails the
 * strict checks in the table.
 */
#include "live/psyche_status.h"

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

class StatusRecord : public test::HomeTest {};

TEST_F(StatusRecord, RoundTripsInCompactForm) {
    // Brace order is generation, session_name, last_started, matching the keys written.
    write_psyche_status("quarn", {2, "quarn-psyche-2-00-00", "2026-05-20T08:00:00-07:00"});
    const auto file = home() / "status" / "quarn.json";
    EXPECT_EQ(test::read_file(file),
              R"({"generation":2,"session_name":"quarn-psyche-2-00-00","last_started":"2026-05-20T08:00:00-07:00"})");
    const auto s = read_psyche_status("quarn");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->generation, 2u);
    EXPECT_EQ(s->session_name, "quarn-psyche-2-00-00");
    EXPECT_EQ(s->last_started, "2026-05-20T08:00:00-07:00");

    // A later write replaces the file by a rename, never rewriting it in place: a reader holding
    // the old file (here a hard link) sees the whole old record, never a truncated one.
    fs::create_hard_link(file, tmp() / "old.json");
    write_psyche_status("quarn", {3, "n", "t"});
    EXPECT_EQ(read_psyche_status("quarn")->generation, 3u);
    // The hard-linked old file still holds the complete generation-2 record.
    EXPECT_EQ(test::read_file(tmp() / "old.json").substr(0, 15), R"({"generation":2)");
    // Replaced whole through a temporary sibling: nothing else is left in the directory.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home() / "status")) ++entries;
    // Only quarn.json remains, so the temporary file was renamed into place rather than left
    // beside it.
    EXPECT_EQ(entries, 1);
}

TEST_F(StatusRecord, MissingGivesNone) { EXPECT_FALSE(read_psyche_status("nobody").has_value()); }

struct ReadCase {
    const char* name;
    std::string text;
    std::optional<uint32_t> generation;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class StatusRead : public test::HomeTest, public ::testing::WithParamInterface<ReadCase> {};

// A read succeeds exactly when the case expects a generation, and then it returns that value.
TEST_P(StatusRead, IsStrict) {
    test::write_file(home() / "status" / "a.json", GetParam().text);
    const auto s = read_psyche_status("a");
    ASSERT_EQ(s.has_value(), GetParam().generation.has_value());
    if (s) {
        EXPECT_EQ(s->generation, *GetParam().generation);
    }
}

// generation must be a whole JSON number from 0 to 4294967295, the uint32 range, and the two names
// must be strings. A read fails on a missing key or any duplicate key. It also fails on trailing
// text after the object, on truncated or non-UTF-8 text, and on a top level that is not an object.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusRead,
    ::testing::Values(
        ReadCase{"other_order_and_blanks", R"( { "last_started" : "t", "generation" : 7, "session_name" : "s" } )", 7},
        ReadCase{"extra_key", R"({"generation":1,"session_name":"s","last_started":"t","x":[1,{}]})", 1},
        ReadCase{"max", R"({"generation":4294967295,"session_name":"s","last_started":"t"})", 4294967295u},
        ReadCase{"zero", R"({"generation":0,"session_name":"s","last_started":"t"})", 0},
        ReadCase{"empty_text", "", std::nullopt}, ReadCase{"empty_object", "{}", std::nullopt},
        ReadCase{"no_last_started", R"({"generation":1,"session_name":"s"})", std::nullopt},
        ReadCase{"generation_string", R"({"generation":"1","session_name":"s","last_started":"t"})", std::nullopt},
        ReadCase{"negative", R"({"generation":-1,"session_name":"s","last_started":"t"})", std::nullopt},
        ReadCase{"fraction", R"({"generation":1.5,"session_name":"s","last_started":"t"})", std::nullopt},
        ReadCase{"too_large", R"({"generation":4294967296,"session_name":"s","last_started":"t"})", std::nullopt},
        ReadCase{"name_number", R"({"generation":1,"session_name":5,"last_started":"t"})", std::nullopt},
        ReadCase{"duplicate", R"({"generation":1,"generation":2,"session_name":"s","last_started":"t"})",
                 std::nullopt},
        ReadCase{"trailing", R"({"generation":1,"session_name":"s","last_started":"t"} x)", std::nullopt},
        ReadCase{"half_written", R"({"generation":1,"session_na)", std::nullopt},
        ReadCase{"not_utf8", "{\"generation\":1,\"session_name\":\"\xff\",\"last_started\":\"t\"}", std::nullopt},
        ReadCase{"array", "[]", std::nullopt}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
