/*
 * Tests the echo commune path over a transcript file. keep_line picks JSON lines that are
 * conversational turns newer than a cursor second. extract_excerpt copies the kept lines from a
 * source into a destination, keeping the newest ones that fit under a byte cap. excerpt_source,
 * excerpt_source_tag and should_bump_cursor summarise that result and decide whether the cursor
 * advances. The command builders produce the bounded host run and the _echo-commune argv.
 */
#include "wrapper/echo_commune.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/case_name.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kCursor = 1713600000;  // 2024-04-20T08:00:00+00:00

struct LineCase {
    const char* name;
    std::string line;
    bool kept;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// Builds one transcript line with the given type and raw JSON content, stamped ten seconds after
// kCursor by default.
std::string turn(const std::string& type, const std::string& content, const std::string& ts = "2024-04-20T08:00:10Z") {
    return R"({"type":")" + type + R"(","timestamp":")" + ts + R"(","message":{"content":)" + content + "}}";
}

class KeepLine : public ::testing::TestWithParam<LineCase> {};
TEST_P(KeepLine, KeepsOnlyNewerConversationalTurns) {
    EXPECT_EQ(keep_line(GetParam().line, kCursor), GetParam().kept) << GetParam().line;
}
// A line is kept only if it is a JSON object with a string timestamp in a later second than the
// cursor, of type user or assistant. User content must be a string, an object or a list without
// tool_result. Assistant content must be a list holding a text or thinking block. A fraction
// within the cursor's own second is not newer, offsets are converted, and a duplicated key rejects
// the line.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeepLine,
    ::testing::Values(
        LineCase{"system", turn("system", R"("boot")"), false},
        LineCase{"user_text", turn("user", R"("hello world")"), true},
        LineCase{"assistant_text", turn("assistant", R"([{"type":"text","text":"reply"}])"), true},
        LineCase{"assistant_thinking", turn("assistant", R"([{"type":"thinking","thinking":"hm"}])"), true},
        LineCase{"not_json", "not json", false}, LineCase{"empty", "", false},
        LineCase{"json_not_object", R"(["user"])", false},
        LineCase{"user_tool_result", turn("user", R"([{"type":"tool_result","content":"x"}])"), false},
        LineCase{"user_text_and_tool_result", turn("user", R"([{"type":"text"},{"type":"tool_result"}])"), false},
        LineCase{"assistant_tool_use_only", turn("assistant", R"([{"type":"tool_use","name":"Read"}])"), false},
        LineCase{"no_timestamp", R"({"type":"user","message":{"content":"x"}})", false},
        LineCase{"timestamp_not_text", R"({"type":"user","timestamp":1713600010,"message":{"content":"x"}})", false},
        LineCase{"timestamp_unparsable", turn("user", R"("x")", "yesterday"), false},
        LineCase{"user_empty_list", turn("user", "[]"), true},
        LineCase{"user_object", turn("user", R"({"a":1})"), true},
        LineCase{"user_null", turn("user", "null"), false}, LineCase{"user_number", turn("user", "3"), false},
        LineCase{"user_no_content", R"({"type":"user","timestamp":"2024-04-20T08:00:10Z","message":{}})", false},
        LineCase{"assistant_empty_list", turn("assistant", "[]"), false},
        LineCase{"assistant_text_content", turn("assistant", R"("reply")"), false},
        LineCase{"at_cursor", turn("user", R"("x")", "2024-04-20T08:00:00Z"), false},
        LineCase{"at_cursor_fraction", turn("user", R"("x")", "2024-04-20T08:00:00.900Z"), false},
        LineCase{"one_second_after", turn("user", R"("x")", "2024-04-20T08:00:01Z"), true},
        LineCase{"other_offset", turn("user", R"("x")", "2024-04-20T10:00:01+02:00"), true},
        LineCase{"duplicate_key", R"({"type":"user","type":"user","timestamp":"2024-04-20T08:00:10Z","message":{"content":"x"}})",
                 false}),
    test::CaseName{});

class ExtractExcerpt : public test::HomeTest {
protected:
    fs::path src() const { return tmp() / "t.jsonl"; }
    fs::path dst() const { return tmp() / "out.jsonl"; }
    // "assistant" text turns stamped `secs` after the cursor.
    static std::string text_turn(const std::string& text, int secs, size_t pad = 0) {
        return R"({"type":"assistant","timestamp":"2024-04-20T08:00:0)" + std::to_string(secs) +
               R"(Z","message":{"content":[{"type":"text","text":")" + text + std::string(pad, '.') + R"("}]}})";
    }
};

TEST_F(ExtractExcerpt, MissingSourceIsMissingAndLeavesTheDestination) {
    test::write_file(dst(), "old");
    // A missing source gives Missing, leaves the old destination untouched, and does not move the
    // cursor, unlike an I/O error.
    const auto r = extract_excerpt(src(), dst(), kCursor, 65536);
    ASSERT_FALSE(r);
    const ExcerptSource s = excerpt_source(r);
    EXPECT_EQ(s.kind, ExcerptSource::Kind::Missing);
    EXPECT_FALSE(should_bump_cursor(s));
    EXPECT_EQ(test::read_file(dst()), "old");
}

TEST_F(ExtractExcerpt, TailCapKeepsTheNewestLines) {
    // Each kept line is 133 to 135 bytes. The trailing tool_use line is rejected by keep_line, so
    // with a 64 KiB cap three lines are written. That makes bytes the three sizes plus three line
    // feeds, and newest_kept the cursor plus 3.
    const std::string first = text_turn("first", 1, 24), middle = text_turn("middle", 2, 23),
                      last = text_turn("last", 3, 25);
    const std::string tools = R"({"type":"assistant","timestamp":"2024-04-20T08:00:04Z","message":{"content":[{"type":"tool_use"}]}})";
    for (const auto* l : {&first, &middle, &last}) ASSERT_TRUE(l->size() >= 133 && l->size() <= 135) << *l;
    test::write_file(src(), first + "\n" + middle + "\n" + last + "\n" + tools + "\n");

    const auto all = extract_excerpt(src(), dst(), kCursor, 65536);
    ASSERT_TRUE(all);
    EXPECT_EQ(test::read_file(dst()), first + "\n" + middle + "\n" + last + "\n");
    EXPECT_EQ(all->lines, 3u);
    EXPECT_EQ(all->bytes, first.size() + middle.size() + last.size() + 3);
    EXPECT_EQ(all->newest_kept, kCursor + 3);

    // With a cap of 150, last plus its line feed is at most 136 bytes, but adding middle would
    // pass 150. So the older lines are dropped from the front, leaving only last.
    const auto capped = extract_excerpt(src(), dst(), kCursor, 150);
    ASSERT_TRUE(capped);
    EXPECT_EQ(test::read_file(dst()), last + "\n");
    EXPECT_EQ(capped->lines, 1u);
    EXPECT_LE(capped->bytes, 150u);
    // The cap cut the older lines, but they were kept: the newest second still counts.
    EXPECT_EQ(capped->newest_kept, kCursor + 3);
}

TEST_F(ExtractExcerpt, ANewestLineLongerThanTheCapLeavesAnEmptyExcerpt) {
    // The newest line alone exceeds 200 bytes, so nothing fits and the destination is written
    // empty. newest_kept still reports that line's second so the cursor can move past it.
    test::write_file(src(), text_turn("a", 1) + "\n" + text_turn("b", 2, 400) + "\n");
    const auto r = extract_excerpt(src(), dst(), kCursor, 200);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->lines, 0u);
    EXPECT_EQ(r->bytes, 0u);
    EXPECT_EQ(r->newest_kept, kCursor + 2);
    EXPECT_EQ(test::read_file(dst()), "");
}

TEST_F(ExtractExcerpt, ReadsLinesAcrossBuffersStripsCarriageReturnsAndCountsBadUtf8) {
    const std::string big = text_turn("big", 1, 200000);  // longer than one read
    const std::string crlf = text_turn("crlf", 2);
    const std::string bad = text_turn("bad\xff", 3);
    const std::string tail = text_turn("tail", 4);  // no line feed after the last line
    // big spans more than one read buffer. The CRLF line is written with a plain line feed. The
    // line with an invalid UTF-8 byte is dropped and counted as unreadable, the empty line is
    // skipped, and the final line without a line feed is kept and written with one.
    test::write_file(src(), big + "\n" + crlf + "\r\n" + bad + "\n\n" + tail);
    const auto r = extract_excerpt(src(), dst(), kCursor, ECHO_EXCERPT_CAP);
    ASSERT_TRUE(r);
    EXPECT_EQ(test::read_file(dst()), big + "\n" + crlf + "\n" + tail + "\n");
    EXPECT_EQ(r->lines, 3u);
    EXPECT_EQ(r->unreadable_lines, 1u);
    EXPECT_EQ(r->bytes, fs::file_size(dst()));
}

TEST_F(ExtractExcerpt, AnUnwritableDestinationIsAnIoError) {
    test::write_file(src(), text_turn("a", 1) + "\n");
    // A destination under a directory that does not exist gives IoErr with a message. Unlike
    // Missing, this still advances the cursor.
    const ExcerptSource s = excerpt_source(extract_excerpt(src(), tmp() / "no" / "such" / "dir", kCursor, 100));
    EXPECT_EQ(s.kind, ExcerptSource::Kind::IoErr);
    EXPECT_FALSE(s.error.empty());
    EXPECT_TRUE(should_bump_cursor(s));
}

// Only an ok source carries its byte and line counts into the tag. Missing and io_err report zeros
// with their names.
TEST(ExcerptSourceTag, CountsOnlyForOk) {
    ExcerptStats stats;
    stats.bytes = 10;
    stats.lines = 2;
    EXPECT_EQ(excerpt_source_tag(ExcerptSource::ok(stats)), (ExcerptTag{10, 2, 0, "ok"}));
    EXPECT_EQ(excerpt_source_tag(ExcerptSource::missing()), (ExcerptTag{0, 0, 0, "missing"}));
    EXPECT_EQ(excerpt_source_tag(ExcerptSource::io_err("permission denied")), (ExcerptTag{0, 0, 0, "io_err"}));
    stats.bytes = 100;
    stats.lines = 5;
    EXPECT_TRUE(should_bump_cursor(ExcerptSource::ok(stats)));
    EXPECT_TRUE(should_bump_cursor(ExcerptSource::io_err("permission denied")));
    EXPECT_FALSE(should_bump_cursor(ExcerptSource::missing()));
}

TEST(BuildHaikuCommand, RunsTheCheapContainedHostRunInThePsycheDirectory) {
    // The command runs in the psyche directory with both directories added. Tools are limited to
    // reading, searching and a few git subcommands, and session persistence and slash commands are
    // off. VYK_ECHO_COMMUNE is set, VYK_SESSION_ID is removed, and the run is bounded by
    // kEchoRunBound.
    const HostCommand c = build_haiku_command("/h/psyches/tracked", "/h/psyches/tracked", "/cfg/projects/-p");
    EXPECT_EQ(c.argv, (std::vector<std::string>{"claude", "-p", "--model", "haiku", "--effort", "low",
                                                "--output-format", "json", "--no-session-persistence",
                                                "--disable-slash-commands", "--allowed-tools",
                                                "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)",
                                                "--add-dir", "/h/psyches/tracked", "--add-dir", "/cfg/projects/-p"}));
    EXPECT_EQ(c.options.cwd, "/h/psyches/tracked");
    EXPECT_EQ(c.options.set, (std::vector<std::pair<std::string, std::string>>{{"VYK_ECHO_COMMUNE", "1"}}));
    EXPECT_EQ(c.options.unset, std::vector<std::string>{"VYK_SESSION_ID"});
    EXPECT_EQ(c.options.timeout, kEchoRunBound);
}

TEST(EchoCommuneArgv, PutsTheFlagsBeforeTheThreeValues) {
    // The two booleans add --force and then --forward-to-self ahead of the three values. A first
    // value that itself reads "--forward-to-self" is still passed through as a value.
    EXPECT_EQ(echo_commune_argv({false, false, "u", "s", "s-psyche"}),
              (std::vector<std::string>{"_echo-commune", "u", "s", "s-psyche"}));
    EXPECT_EQ(echo_commune_argv({true, true, "--forward-to-self", "s", "s-psyche"}),
              (std::vector<std::string>{"_echo-commune", "--force", "--forward-to-self", "--forward-to-self", "s",
                                        "s-psyche"}));
}

}  // namespace
}  // namespace vyk
