// The file_drop control message: its parser, the attribute reader and the arm, driven by a
// recording dispatcher.
#include "wrapper/drop_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/event.h"
#include "support/case_name.h"

namespace vyk {
namespace {

// Builds a lower-case file_drop event from "quarn" with the given kind and path, so each parse
// case varies only those two attributes.
std::string drop(const std::string& kind, const std::string& path) {
    return R"(<event type="file_drop" kind=")" + kind + R"(" path=")" + path + R"(" from="quarn"></event>)";
}

// expected is nullopt for every case the parser must reject.
struct ParseCase {
    const char* name;
    std::string text;
    std::optional<FileDrop> expected;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
class DropParse : public ::testing::TestWithParam<ParseCase> {};

// parse_file_drop_event returns the kind and path when it accepts a drop, and nothing when it
// rejects one.
TEST_P(DropParse, KindAndPathOrNothing) { EXPECT_EQ(parse_file_drop_event(GetParam().text), GetParam().expected); }

// An accepted path lies in a .claude directory, uses forward slashes, and ends in "-<kind>.md".
// The kind must be in exact case and match the kind attribute, and only commune and signoff are
// accepted here. Tag and type may be upper case, but attribute names must be lower case. An empty
// path or a missing closing tag is rejected. The composed case shows that a "&" escaped by
// compose_file_drop_event comes back intact.
INSTANTIATE_TEST_SUITE_P(
    Cases, DropParse,
    ::testing::Values(
        ParseCase{"commune", drop("commune", "/x/.claude/quarn-commune.md"), FileDrop{"commune", "/x/.claude/quarn-commune.md"}},
        ParseCase{"upper_tags", R"(<EVENT TYPE="FILE_DROP" kind="commune" path="/x/.claude/quarn-commune.md" from="q"></EVENT>)",
                  FileDrop{"commune", "/x/.claude/quarn-commune.md"}},
        ParseCase{"composed", compose_file_drop_event("signoff", "/h/p&q/.claude/quarn-signoff.md", "quarn"),
                  FileDrop{"signoff", "/h/p&q/.claude/quarn-signoff.md"}},
        ParseCase{"etc_passwd", drop("commune", "/etc/passwd"), std::nullopt},
        ParseCase{"wrong_name", drop("commune", "/home/me/.claude/wrong-name.md"), std::nullopt},
        ParseCase{"no_claude", drop("commune", "/tmp/quarn-commune.md"), std::nullopt},
        ParseCase{"rogue_kind", drop("rogue", "/x/.claude/quarn-rogue.md"), std::nullopt},
        ParseCase{"backslashes", drop("commune", "C:\\x\\.claude\\quarn-commune.md"), std::nullopt},
        ParseCase{"suffix_case", drop("commune", "/x/.claude/quarn-Commune.md"), std::nullopt},
        ParseCase{"kind_mismatch", drop("signoff", "/x/.claude/quarn-commune.md"), std::nullopt},
        ParseCase{"upper_attr", R"(<event type="file_drop" KIND="commune" PATH="/x/.claude/quarn-commune.md"></event>)",
                  std::nullopt},
        ParseCase{"empty_path", drop("commune", ""), std::nullopt},
        ParseCase{"unclosed", R"(<event type="file_drop" kind="commune" path="/x/.claude/quarn-commune.md">)", std::nullopt}),
    test::CaseName{});

// "&amp;" is decoded after the other entities, so "&amp;lt;" becomes "&lt;" rather than "<". An
// empty value, an unterminated value and a missing attribute all give nullopt.
TEST(DropAttr, EscapesUndoneWithTheAmpersandLast) {
    EXPECT_EQ(extract_attr_value(R"(<e path="a&amp;b">)", "path"), "a&b");
    EXPECT_EQ(extract_attr_value(R"(<e path="&amp;lt;">)", "path"), "&lt;");
    EXPECT_EQ(extract_attr_value(R"(<e path="&lt;&gt;&quot;">)", "path"), "<>\"");
    EXPECT_EQ(extract_attr_value(R"(<e path="">)", "path"), std::nullopt);
    EXPECT_EQ(extract_attr_value(R"(<e path="open)", "path"), std::nullopt);
    EXPECT_EQ(extract_attr_value(R"(<e kind="x">)", "path"), std::nullopt);
}

TEST(DropAttr, SignoffDropIsNoInitSignoff) {
    // Lowering the whole event shows that no casing of "init_signoff" appears, so a signoff drop
    // cannot be read as an init_signoff envelope.
    std::string lowered = compose_file_drop_event("signoff", "/x/.claude/q-signoff.md", "q");
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lowered.find("init_signoff"), std::string::npos);
    EXPECT_NE(lowered.find("kind=\"signoff\""), std::string::npos);
}

// Records each dispatched kind and path and each log line, and answers every dispatch with the
// preset outcome.
struct Recorder final : FileDropDispatcher {
    FileDropOutcome answer = FileDropOutcome::Continue;
    std::vector<FileDrop> dispatched;
    std::vector<std::string> lines;
    FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) override {
        dispatched.push_back({std::string(kind), std::string(path)});
        return answer;
    }
    void log_line(std::string_view line) override { lines.emplace_back(line); }
};

TEST(DropArm, DispatchesOnceAndReturnsTheDispatchersOutcome) {
    // Both outcomes are tried to show that the arm returns exactly what the dispatcher answered.
    // It dispatches once, after logging receipt and the kind and path.
    for (const FileDropOutcome answer : {FileDropOutcome::Continue, FileDropOutcome::BreakLoop}) {
        Recorder r;
        r.answer = answer;
        EXPECT_EQ(handle_file_drop_arm(r, drop("signoff", "/x/.claude/quarn-signoff.md")), answer);
        EXPECT_EQ(r.dispatched, (std::vector<FileDrop>{{"signoff", "/x/.claude/quarn-signoff.md"}}));
        EXPECT_EQ(r.lines, (std::vector<std::string>{"[FILE-DROP] received file_drop control message",
                                                     "[FILE-DROP] dispatching: kind=signoff path=/x/.claude/quarn-signoff.md"}));
    }
}

// A file_drop that fails to parse gives Miss with no dispatch. Its log line carries only the
// message length, never the rejected path.
TEST(DropArm, UnparsableDropFallsThroughLoggedByLengthOnly) {
    Recorder r;
    const std::string msg = drop("commune", "/etc/passwd");
    EXPECT_EQ(handle_file_drop_arm(r, msg), FileDropOutcome::Miss);
    EXPECT_TRUE(r.dispatched.empty());
    EXPECT_EQ(r.lines, (std::vector<std::string>{"[FILE-DROP] received file_drop control message",
                                                 "[FILE-DROP] payload parse failed (body_len=" +
                                                     std::to_string(msg.size()) + "); falling through to MSG dispatch"}));
    // A msg event that merely mentions file_drop in its body also gives Miss, and nothing is
    // logged for it.
    Recorder quiet;
    EXPECT_EQ(handle_file_drop_arm(quiet, R"(<EVENT type="msg" from="a">a file_drop</EVENT>)"), FileDropOutcome::Miss);
    EXPECT_TRUE(quiet.lines.empty());
}

}  // namespace
}  // namespace vyk
