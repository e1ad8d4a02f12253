/*
 * Tests the live-context markdown helpers: parsing the front matter block into a Stamp, cutting
 * that block and a trailing pulse log from text, unquoting values, the on-disk path, and checking
 * that what yaml_frontmatter writes parses back to the same Stamp. Parsing is strict, while
 * stripping is looser: a block with bad lines is still cut.
 */
#include "live/context.h"

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

struct ParseCase {
    const char* name;
    std::string text;
    bool ok;
    // Defaults let failing rows give only a name, the text and ok.
    std::string machine = "", project = "";
    std::optional<std::string> branch = std::nullopt, head_sha = std::nullopt, head_subject = std::nullopt;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class FrontMatterParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FrontMatterParse, ReadsTheHeadBlock) {
    const auto& c = GetParam();
    const auto s = parse_yaml_frontmatter_text(c.text);
    // When parsing is expected to fail, the field values are not checked.
    ASSERT_EQ(s.has_value(), c.ok);
    if (!c.ok) return;
    EXPECT_EQ(s->machine, c.machine);
    EXPECT_EQ(s->project, c.project);
    EXPECT_EQ(s->branch, c.branch);
    EXPECT_EQ(s->head_sha, c.head_sha);
    EXPECT_EQ(s->head_subject, c.head_subject);
}

// lines(n) builds n key lines: machine, project, then n - 2 extra lines. lines(10) is at the limit
// and lines(11) one over it.
std::string lines(int n) {
    std::string s = "machine: m\nproject: p\n";
    for (int i = 2; i < n; ++i) s += "extra: x\n";
    return s;
}

// The block allows at most ten lines, blank ones included. Each line must be a lowercase key, a
// colon, a blank and a value. Unknown keys are dropped, a repeated key keeps its last value, and
// values are not trimmed, so blanks and a CR stay.
INSTANTIATE_TEST_SUITE_P(
    Table, FrontMatterParse,
    ::testing::Values(
        ParseCase{"minimal", "---\nmachine: m\nproject: p\n---\nbody\n", true, "m", "p"},
        ParseCase{"all_five",
                  "---\nmachine: hostA\nproject: proj\nbranch: main\nhead_sha: abcdef1234\nhead_subject: a subject\n"
                  "---\nbody\n",
                  true, "hostA", "proj", "main", "abcdef1234", "a subject"},
        ParseCase{"quoted_colon", "---\nmachine: m\nproject: p\nhead_subject: \"feat: refactor\"\n---\n", true, "m",
                  "p", std::nullopt, std::nullopt, "feat: refactor"},
        ParseCase{"ten_lines", "---\n" + lines(10) + "---\n", true, "m", "p"},
        ParseCase{"eleven_lines", "---\n" + lines(11) + "---\n", false},
        ParseCase{"empty_lines_count", "---\nmachine: m\n\n\n\n\n\n\n\n\n\nproject: p\n---\n", false},
        ParseCase{"prose_line", "---\nmachine: m\nrandom prose text\nproject: p\n---\n", false},
        ParseCase{"no_open_fence", "# Heading\nbody\n", false},
        ParseCase{"bom", "\xef\xbb\xbf---\nmachine: m\nproject: p\n---\n", false},
        ParseCase{"crlf", "---\r\nmachine: m\r\nproject: p\r\n---\r\n", false},
        ParseCase{"no_close_fence", "---\nmachine: m\nproject: p\nno-closing-fence\n", false},
        ParseCase{"only_machine", "---\nmachine: m\n---\n", false},
        ParseCase{"only_project", "---\nproject: p\n---\n", false},
        ParseCase{"unknown_key_dropped", "---\nmachine: m\nproject: p\nother_key: v\n---\n", true, "m", "p"},
        ParseCase{"last_wins", "---\nmachine: m1\nproject: p\nmachine: m2\n---\n", true, "m2", "p"},
        ParseCase{"colon_no_blank", "---\nmachine:m\nproject: p\n---\n", false},
        ParseCase{"leading_blank_key", "---\n machine: m\nproject: p\n---\n", false},
        ParseCase{"upper_key", "---\nMachine: m\nproject: p\n---\n", false},
        ParseCase{"digit_key", "---\nmachine2: m\nmachine: m\nproject: p\n---\n", false},
        ParseCase{"empty_value_present", "---\nmachine: m\nproject: p\nbranch: \n---\n", true, "m", "p", ""},
        ParseCase{"value_untrimmed", "---\nmachine:  m \nproject: p\r\n---\n", true, " m ", "p\r"},
        ParseCase{"two_fences", "---\n---\nmachine: m\n", false},
        ParseCase{"empty_block", "---\n\n---\nbody\n", false}),
    test::CaseName{});

struct StripCase {
    const char* name;
    std::string in;
    std::string out;
};
void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

class StripFrontMatter : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripFrontMatter, CutsTheHeadBlockOnly) { EXPECT_EQ(strip_frontmatter(GetParam().in), GetParam().out); }

// Stripping needs only the two fences, so bad key lines are still cut. An eleventh line, a missing
// close, or two fences with no line between them leave the text alone. Only the first block is
// cut, so an amendment's front matter stays.
INSTANTIATE_TEST_SUITE_P(
    Table, StripFrontMatter,
    ::testing::Values(StripCase{"bad_lines_still_cut", "---\nm: a\nb: c\n---\nbody\n", "body\n"},
                      StripCase{"no_fence", "# heading\nbody", "# heading\nbody"},
                      StripCase{"no_close", "---\nm: a\nno fence", "---\nm: a\nno fence"},
                      StripCase{"two_fences", "---\n---\nx\n", "---\n---\nx\n"},
                      StripCase{"empty_block", "---\n\n---\nrest\n", "rest\n"},
                      StripCase{"eleven", "---\n" + lines(11) + "---\nb\n", "---\n" + lines(11) + "---\nb\n"},
                      StripCase{"amendment_block_kept",
                                "---\nmachine: m\nproject: p\n---\nbody\n\n## Post-Signoff Amendment (t)\n---\n"
                                "machine: m\nproject: p\n---\nnote\n",
                                "body\n\n## Post-Signoff Amendment (t)\n---\nmachine: m\nproject: p\n---\nnote\n"}),
    test::CaseName{});

TEST(StripFrontMatter, ReturnsAViewIntoTheText) {
    const std::string text = "---\nmachine: m\nproject: p\n---\nbody\n";
    const auto v = strip_frontmatter(text);
    // The result points into the original text, at its last five bytes, so it must not outlive
    // that text.
    EXPECT_EQ(v.data(), text.data() + text.size() - 5);
}

class StripPulseLog : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripPulseLog, CutsFromTheFirstHeading) { EXPECT_EQ(strip_pulse_log(GetParam().in), GetParam().out); }

// Cuts from the first line that starts exactly with ## Pulse Log, trims trailing white space and
// adds one newline, so a heading at the start leaves just a newline. Without such a line the text
// comes back untouched, even untrimmed.
INSTANTIATE_TEST_SUITE_P(
    Table, StripPulseLog,
    ::testing::Values(
        StripCase{"none", "## Status\nrunning\n", "## Status\nrunning\n"},
        StripCase{"none_untrimmed", "a  \n\n", "a  \n\n"},
        StripCase{"trailing", "## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n", "## Status\nrunning\n"},
        StripCase{"last_line", "## Status\nrunning\n## Pulse Log (gen1)\n", "## Status\nrunning\n"},
        StripCase{"after_pending",
                  "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello\n## Pulse Log (gen 5)\nlog content\n",
                  "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello\n"},
        StripCase{"at_start",
                  "## Pulse Log (gen 5)\nlog content\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello\n",
                  "\n"},
        StripCase{"indented_or_h3_ignored", "a\n ## Pulse Log (gen1)\n### Pulse Log (gen1)\n",
                  "a\n ## Pulse Log (gen1)\n### Pulse Log (gen1)\n"},
        StripCase{"unicode_space_trimmed", "a\xc2\xa0\xe3\x80\x80\n## Pulse Log (gen2)\n", "a\n"},
        StripCase{"no_final_newline", "x\n## Pulse Log (gen2)", "x\n"}),
    test::CaseName{});

struct UnescapeCase {
    const char* name;
    std::string raw;
    std::string out;
};
void PrintTo(const UnescapeCase& c, std::ostream* os) { *os << c.name; }

class Unescape : public ::testing::TestWithParam<UnescapeCase> {};

TEST_P(Unescape, Unquotes) { EXPECT_EQ(unescape_frontmatter_value(GetParam().raw), GetParam().out); }

// Only a value that is both opened and closed by double quotes is unquoted. Inside it, an escaped
// backslash or an escaped quote becomes one character and other backslashes stay; single quotes
// are not special.
INSTANTIATE_TEST_SUITE_P(
    Table, Unescape,
    ::testing::Values(UnescapeCase{"empty_quoted", "\"\"", ""}, UnescapeCase{"one_quote", "\"", "\""},
                      UnescapeCase{"open_only", "\"abc", "\"abc"}, UnescapeCase{"bare", "abc", "abc"},
                      UnescapeCase{"two_backslashes", "\"a\\\\b\"", "a\\b"},
                      UnescapeCase{"escaped_quote", "\"a\\\"b\"", "a\"b"},
                      UnescapeCase{"three_backslashes_quote", "\"\\\\\\\"\"", "\\\""},
                      UnescapeCase{"lone_backslash", "\"a\\nb\"", "a\\nb"},
                      UnescapeCase{"nul_becomes_backslash", std::string("\"a\0b\"", 5), "a\\b"},
                      UnescapeCase{"single_quotes_plain", "'x'", "'x'"}),
    test::CaseName{});

class ContextFile : public test::HomeTest {};

TEST_F(ContextFile, ParsesFromDiskAndTreatsBadFilesAsAbsent) {
    const auto p = ctx_md_path("quarn");
    // The context file lives at psyches/tracked/agents/<id>/live_context.md under the home. A
    // missing file and one holding a stray 0xFF byte both parse as absent.
    EXPECT_EQ(test::as_text(p), home() / "psyches" / "tracked" / "agents" / "quarn" / "live_context.md");
    EXPECT_FALSE(parse_yaml_frontmatter(p).has_value());
    test::write_file(p, "---\nmachine: m\nproject: p\n---\nbody\n");
    ASSERT_TRUE(parse_yaml_frontmatter(p).has_value());
    test::write_file(p, "---\nmachine: m\xff\nproject: p\n---\nbody\n");
    EXPECT_FALSE(parse_yaml_frontmatter(p).has_value());
}

}  // namespace
}  // namespace vyk

namespace vyk {
namespace {

TEST(FrontMatterRoundTrip, WhatTheSaveWritesReadsBackUnchanged) {
    // Subjects with colons, hashes, quotes, backslashes, outer blanks, brackets, tabs or nothing
    // at all must come back equal, as must the machine value host: one. Stripping must then leave
    // exactly the body.
    for (const std::string subject : {"feat: refactor", "#comment", "a \"quoted\" thing", "back\\slash \\\" mix",
                                      " surrounded ", "plain", "", "-dash [x] {y}", "tab\there"}) {
        const Stamp s{"host: one", "proj", "main", "abc", subject};
        const std::string text = yaml_frontmatter(s) + "body\n";
        const auto back = parse_yaml_frontmatter_text(text);
        ASSERT_TRUE(back.has_value()) << subject;
        EXPECT_EQ(*back, s) << subject;
        EXPECT_EQ(strip_frontmatter(text), "body\n");
    }
}

}  // namespace
}  // namespace vyk
