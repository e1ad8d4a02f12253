
/*
 * Tests the perch info record: how InfoJson dumps compactly in a fixed key order, how strictly it
 * parses, and how a record survives the round trip. It then covers the file layer
 * (write_info_file, read_info_file and the per-process remembering of records) and the two lookups
 * that take a pid or parent pid from a perch directory's record. Most cases start from example()
 * and change one field. The InfoUnreadable suite lists texts that parse must refuse, most of them
 * built by with() over one base of required string keys.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "perch/paths.h"
#include "perch/record.h"
#include "sys/json.h"
#include "support/support.h"

namespace vyk {
namespace {

using test::HomeTest;

// ---- Records ---------------------------------------------------------------------------------

class Info : public HomeTest {};

// The baseline record has parent_pid 987, a cwd and one history entry. started is overwritten with
// a fixed string so the dump can be compared character for character.
InfoJson example() {
    InfoJson r = InfoJson::make("quarn", "listen", 1234, "sid-x", PerchState::Live, 987, "/repo/foo");
    r.started = "2026-01-01 00:00:00 PST";
    r.project_history = {"foo"};
    return r;
}

TEST_F(Info, WritesTheCompactFormInKeyOrder) {
    // The expected text fixes the order: vyk_id, started, mode, pid, session_id, state,
    // parent_pid, then parent_id and agent_id when set, and cwd and project_history last, with no
    // spaces.
    EXPECT_EQ(example().dump(),
              R"({"vyk_id":"quarn","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":1234,)"
              R"("session_id":"sid-x","state":"live","parent_pid":987,"cwd":"/repo/foo","project_history":["foo"]})");
    InfoJson all = example();
    all.parent_id = "p";
    all.agent_id = "a";
    // A text pid is written as a JSON string in pid's own slot, so the key order does not change
    // with the pid form.
    all.pid = PidValue::text("BUSY");
    EXPECT_EQ(all.dump(),
              R"({"vyk_id":"quarn","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":"BUSY",)"
              R"("session_id":"sid-x","state":"live","parent_pid":987,"parent_id":"p","agent_id":"a",)"
              R"("cwd":"/repo/foo","project_history":["foo"]})");
}

TEST_F(Info, MakeFillsStartedAndLeavesOptionalsOut) {
    // The session id is empty and there is no parent pid or cwd. The empty string is still
    // written, but the absent optionals and the empty history leave their keys out entirely.
    const InfoJson r = InfoJson::make("q", "listen", 1234, "", PerchState::Capsule, std::nullopt, std::nullopt);
    EXPECT_TRUE(std::regex_match(r.started, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d PT)")));  // TZ=UTC
    const std::string text = r.dump();
    EXPECT_NE(text.find(R"("session_id":"")"), std::string::npos);
    EXPECT_NE(text.find(R"("state":"capsule")"), std::string::npos);
    // A plain substring search for each key works here because none of these names appears inside
    // any value of this record.
    for (const char* key : {"parent_pid", "parent_id", "agent_id", "cwd", "project_history"})
        EXPECT_EQ(text.find(key), std::string::npos) << key;
    auto back = InfoJson::parse(text);
    ASSERT_TRUE(back) << back.error();
    // Equality after parse shows that an omitted key reads back as the unset optional or empty
    // list it came from.
    EXPECT_EQ(*back, r);
    EXPECT_EQ(back->state, PerchState::Capsule);
    EXPECT_TRUE(back->project_history.empty());
}

TEST_F(Info, RoundTripsEveryField) {
    InfoJson r = example();
    r.parent_id = "pi";
    r.agent_id = "ai";
    // A non-ASCII character, a quote and a newline test escaping and UTF-8 pass-through in one
    // value.
    r.session_id = "s\u00fc\"\n";
    const std::string text = r.dump();
    EXPECT_NE(text.find("s\u00fc\\\"\\n"), std::string::npos);  // UTF-8 as is, JSON escapes
    auto back = InfoJson::parse(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);
}

TEST_F(Info, ReadsAnIndentedFileWithOnlyTheRequiredKeys) {
    auto r = InfoJson::parse(R"(
  {
    "state": "live",
    "pid": 1234,
    "vyk_id": "quarn",
    "started": "2026-01-01 00:00:00 PST",
    "mode": "listen",
    "session_id": "sid"
  }
)");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->pid.as_number(), 1234u);
    EXPECT_EQ(r->state, PerchState::Live);
    EXPECT_FALSE(r->cwd || r->parent_pid || r->parent_id || r->agent_id);
    EXPECT_TRUE(r->project_history.empty());
}

// kBase holds the four required string keys. with() wraps it and the extra text in braces, so each
// case only spells out pid, state and what it adds.
constexpr const char* kBase = R"("vyk_id":"q","started":"t","mode":"listen","session_id":"s")";

std::string with(const std::string& extra) { return std::string("{") + kBase + "," + extra + "}"; }

class InfoUnreadable : public ::testing::TestWithParam<std::string> {};

TEST_P(InfoUnreadable, IsRefused) { EXPECT_FALSE(InfoJson::parse(GetParam())); }

// Refused: a state in any case but lower, unknown or not a string; a pid that is negative,
// fractional, above 4294967295, null, an array or absent; a missing state; each of vyk_id,
// started, mode and session_id left out in turn; a duplicated key; trailing text; a null
// session_id; a bad parent_pid, cwd or project_history; and a non-object, empty or truncated
// input.
INSTANTIATE_TEST_SUITE_P(
    Texts, InfoUnreadable,
    ::testing::Values(with(R"("pid":1,"state":"Live")"), with(R"("pid":1,"state":"LIVE")"),
                      with(R"("pid":1,"state":"dead")"), with(R"("pid":1,"state":2)"), with(R"("pid":-1,"state":"live")"),
                      with(R"("pid":12.5,"state":"live")"), with(R"("pid":4294967296,"state":"live")"),
                      with(R"("pid":null,"state":"live")"), with(R"("pid":[1],"state":"live")"),
                      with(R"("state":"live")"), with(R"("pid":1)"),
                      R"({"started":"t","mode":"m","pid":1,"session_id":"s","state":"live"})",
                      R"({"vyk_id":"q","mode":"m","pid":1,"session_id":"s","state":"live"})",
                      R"({"vyk_id":"q","started":"t","pid":1,"session_id":"s","state":"live"})",
                      R"({"vyk_id":"q","started":"t","mode":"m","pid":1,"state":"live"})",
                      with(R"("pid":1,"state":"live","pid":2)"), with(R"("pid":1,"state":"live"} x)"),
                      with(R"("pid":1,"state":"live","session_id":null)"),
                      with(R"("pid":1,"state":"live","parent_pid":-1)"),
                      with(R"("pid":1,"state":"live","parent_pid":4294967296)"),
                      with(R"("pid":1,"state":"live","parent_pid":"7")"),
                      with(R"("pid":1,"state":"live","cwd":3)"),
                      with(R"("pid":1,"state":"live","project_history":["a",1])"),
                      with(R"("pid":1,"state":"live","project_history":null)"), "[]", "", "{"));

// Any JSON string becomes the text form, even "1234", so as_number gives nothing for it.
TEST_F(Info, PidReadsTextFormForAnyString) {
    for (const char* pid : {R"("BUSY")", R"("1234")"}) {
        auto r = InfoJson::parse(with(std::string(R"("pid":)") + pid + R"(,"state":"live")"));
        ASSERT_TRUE(r) << pid;
        EXPECT_FALSE(r->pid.is_number());
        EXPECT_EQ(r->pid.as_number(), std::nullopt);
    }
    // 4294967295 is the largest value both pid fields accept; one more is refused in the list
    // above.
    auto top = InfoJson::parse(with(R"("pid":4294967295,"state":"live","parent_pid":4294967295)"));
    ASSERT_TRUE(top);
    EXPECT_EQ(top->pid.as_number(), 4294967295u);
    EXPECT_EQ(top->parent_pid, 4294967295u);
}

TEST_F(Info, NullOptionalsReadAsAbsent) {
    // Null on an optional key reads as absent, unlike a null session_id, which the list above
    // refuses.
    auto r = InfoJson::parse(with(R"("pid":1,"state":"live","parent_pid":null,"cwd":null,"agent_id":null)"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->parent_pid || r->cwd || r->agent_id);
}

TEST_F(Info, UnknownKeysAreSkippedAndDroppedOnRewrite) {
    auto r = InfoJson::parse(with(R"("future":{"deep":[1,{"x":null}]},"pid":7,"state":"spine","cwd":"/w")"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->state, PerchState::Spine);
    fs::create_directories(perch_dir("q"));
    ASSERT_TRUE(write_info_file(info_file("q"), *r));
    const std::string text = test::read_file(info_file("q"));
    // Rewriting from the parsed record drops the unknown key, because only known fields are
    // dumped.
    EXPECT_EQ(text.find("future"), std::string::npos);
    EXPECT_NE(text.find(R"("cwd":"/w")"), std::string::npos);
    EXPECT_EQ(text.back(), '}');  // no trailing newline
}

TEST_F(Info, FileThatIsNotUtf8IsUnreadable) {
    // 0xff never occurs in UTF-8, so this otherwise valid record is refused.
    test::write_file(tmp() / "info.json", with("\"pid\":1,\"state\":\"live\",\"x\":\"\xff\""));
    EXPECT_FALSE(read_info_file(tmp() / "info.json"));
    EXPECT_FALSE(read_info_file(tmp() / "missing.json"));
}

TEST_F(Info, MissingAndUnreadableFilesSayWhichStepFailed) {
    // The message names the step that failed: open for a missing path, and read for a directory,
    // which gets past open.
    EXPECT_EQ(read_info_file(tmp() / "missing.json").error(), "info.json: cannot open " + (tmp() / "missing.json").string());
    fs::create_directories(tmp() / "dir.json");
    EXPECT_EQ(read_info_file(tmp() / "dir.json").error(), "info.json: cannot read " + (tmp() / "dir.json").string());
}

// Remembering (a hook's): a record read whole is read once; a failed read, a record this process
// wrote and a forgotten one are read afresh.
TEST_F(Info, RememberedRecordsAreReadOnceUntilWrittenOrForgotten) {
    const fs::path file = tmp() / "info.json";
    ASSERT_TRUE(write_info_file(file, example()));
    // From here on, a record that was read successfully is kept in memory, so the hand edit below
    // stays unseen until forget_record drops it.
    remember_records();
    EXPECT_EQ(read_info_file(file)->session_id, "sid-x");
    test::write_file(file, R"({"vyk_id":"q","started":"t","mode":"listen","pid":1,"session_id":"by-hand","state":"live"})");
    EXPECT_EQ(read_info_file(file)->session_id, "sid-x");
    forget_record(file);
    EXPECT_EQ(read_info_file(file)->session_id, "by-hand");

    InfoJson mine = example();
    mine.session_id = "written";
    ASSERT_TRUE(write_info_file(file, mine));
    EXPECT_EQ(read_info_file(file)->session_id, "written");

    const fs::path broken = tmp() / "broken.json";
    // A failed parse is not remembered, so once the file is fixed the next read succeeds.
    test::write_file(broken, "{not json");
    EXPECT_FALSE(read_info_file(broken));
    test::write_file(broken, example().dump());
    EXPECT_TRUE(read_info_file(broken));
    remember_records(false);
    // With remembering off the file is read afresh: it says sid-x, while the remembered copy says
    // written.
    test::write_file(file, example().dump());
    EXPECT_EQ(read_info_file(file)->session_id, "sid-x");
}

TEST(PerchStateText, EveryVariantRoundTrips) {
    // All seven states map to lower-case text and back. perch_state_name gives a capitalised form
    // that the text parser refuses.
    const std::pair<PerchState, const char*> rows[] = {
        {PerchState::Listener, "listener"}, {PerchState::Capsule, "capsule"}, {PerchState::Live, "live"},
        {PerchState::Psyche, "psyche"},     {PerchState::Spine, "spine"},     {PerchState::Touch, "touch"},
        {PerchState::Working, "working"}};
    for (const auto& [s, text] : rows) {
        EXPECT_EQ(perch_state_text(s), text);
        EXPECT_EQ(perch_state_from_text(text), s);
    }
    EXPECT_EQ(perch_state_name(PerchState::Working), "Working");
    EXPECT_EQ(perch_state_from_text("Listener"), std::nullopt);
}

TEST(PidValueJson, ReadsNumbersFirstThenStrings) {
    // A number becomes the numeric form and a string the text form, even when it holds digits. A
    // negative number or an object is refused.
    EXPECT_EQ(*pid_value_from_json(Json(5)), PidValue::number(5));
    EXPECT_EQ(*pid_value_from_json(Json("5")), PidValue::text("5"));
    EXPECT_FALSE(pid_value_from_json(Json(-5)));
    EXPECT_FALSE(pid_value_from_json(Json::object()));
    EXPECT_EQ(pid_value_to_json(PidValue::text("BUSY")), Json("BUSY"));
}

// ---- The info lookups ------------------------------------------------------------------------

class InfoLookups : public HomeTest {
protected:
    fs::path perch(const std::string& id, const std::string& text) {
        test::write_file(info_file(id), text);
        return perch_dir(id);
    }
};

// Only a numeric pid in a record that parses is returned. A text pid, a record refused for its
// state's case, and a perch with no file all give nothing.
TEST_F(InfoLookups, PidOnlyFromTheNumberForm) {
    EXPECT_EQ(get_pid_from_info(perch("a", with(R"("pid":1234,"state":"live")"))), 1234u);
    EXPECT_EQ(get_pid_from_info(perch("b", with(R"("pid":"BUSY","state":"live")"))), std::nullopt);
    EXPECT_EQ(get_pid_from_info(perch("c", with(R"("pid":1234,"state":"Live")"))), std::nullopt);
    EXPECT_EQ(get_pid_from_info(perch_dir("none")), std::nullopt);
}

TEST_F(InfoLookups, ParentPidWhenPresent) {
    EXPECT_EQ(get_parent_pid_from_info(perch("a", with(R"("pid":1,"state":"live")"))), std::nullopt);
    EXPECT_EQ(get_parent_pid_from_info(perch("b", with(R"("pid":"BUSY","state":"live","parent_pid":987)"))), 987u);
    EXPECT_EQ(get_parent_pid_from_info(perch_dir("none")), std::nullopt);
}

}  // namespace
}  // namespace vyk
