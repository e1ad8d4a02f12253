// The version sentinel, the changelog's parsing, the `qel-version-changelog` block and the version
// prompt that stores it, in process against a temporary home.
#include "hooks/version_changelog.h"

#include <gtest/gtest.h>

#include "messaging/spool.h"
#include "perch/paths.h"
#include "support/case_name.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// One table row: the text under test and whether it must count as plain semver. For the rows that
// are not plain, the tuple parse must fail too.
struct SemverCase {
    const char* text;
    bool plain;
};
// gtest picks this overload to print a row, so a failing case shows its text rather than the
// struct's raw bytes.
void PrintTo(const SemverCase& c, std::ostream* os) { test::print_case_text(c.text, os); }
class PlainSemver : public ::testing::TestWithParam<SemverCase> {};
// Only the negative direction is checked against parse_semver_tuple, because a plain text can
// still fail the tuple parse when a part is too large, as the next test shows.
TEST_P(PlainSemver, ThreeDigitPartsAndNothingElse) {
    EXPECT_EQ(is_plain_semver(GetParam().text), GetParam().plain);
    if (!GetParam().plain) {
        EXPECT_EQ(parse_semver_tuple(GetParam().text), std::nullopt);
    }
}
// Leading zeros such as 01.002.3 still count as plain. Surrounding blanks, a pre-release suffix,
// an empty part, a non-digit character and a part count other than three are all rejected.
INSTANTIATE_TEST_SUITE_P(Texts, PlainSemver,
                         ::testing::Values(SemverCase{"1.10.10", true}, SemverCase{"0.0.0", true},
                                           SemverCase{"999.999.999", true}, SemverCase{"01.002.3", true},
                                           SemverCase{"", false}, SemverCase{"1.10", false},
                                           SemverCase{"1.10.10.10", false}, SemverCase{"1.10.x", false},
                                           SemverCase{"1.10.10-rc1", false}, SemverCase{"abc.def.ghi", false},
                                           SemverCase{" 1.10.10", false}, SemverCase{"1.10.10 ", false},
                                           SemverCase{"1..10", false}, SemverCase{"\xD9\xA1.2.3", false}));

// 4294967296 is 2^32: the text is plain, yet parse_semver_tuple refuses it. A caller that needs
// numbers must check the optional and cannot rely on is_plain_semver alone.
TEST(Semver, TupleNeedsPartsThatFit) {
    EXPECT_EQ(parse_semver_tuple("1.10.15"), (VersionTriple{1, 10, 15}));
    EXPECT_EQ(parse_semver_tuple("4294967296.0.0"), std::nullopt);
    EXPECT_TRUE(is_plain_semver("4294967296.0.0"));
}

// HomeTest gives each test a temporary home, so the sentinel path starts with no file in it, as
// the first read below expects.
class Sentinel : public test::HomeTest {
protected:
    fs::path file() const { return last_seen_version_path(); }
};

// An unset override and an empty one both fall back to the built-in version, which the test
// expects to be 1.10.15. Each inner scope restores the variable before the next case runs.
TEST_F(Sentinel, CurrentVersionIsTheOverrideWhenSetAndNotEmpty) {
    {
        ScopedEnv unset("QEL_OVERRIDE_PKG_VERSION", std::nullopt);
        EXPECT_EQ(current_version(), "1.10.15");
    }
    {
        ScopedEnv empty("QEL_OVERRIDE_PKG_VERSION", "");
        EXPECT_EQ(current_version(), "1.10.15");
    }
    ScopedEnv set("QEL_OVERRIDE_PKG_VERSION", "1.99.99");
    EXPECT_EQ(current_version(), "1.99.99");
}

// The sentinel must be a JSON object whose version is a string that passes the plain-semver rule.
// A number, a duplicated key, a suffix or shell text after the version all read as no sentinel.
TEST_F(Sentinel, ReadsOnlyAPlainSemverVersion) {
    EXPECT_EQ(read_sentinel(), std::nullopt);
    test::write_file(file(), R"({"version":"1.10.10"})");
    EXPECT_EQ(read_sentinel(), "1.10.10");
    for (const char* bad : {"not json", R"({"other":"x"})", R"({"version":"1.10"})", R"({"version":"abc"})",
                            R"({"version":"1.10.10-rc1"})", R"({"version":"1.0.0; rm -rf ~"})", R"({"version":1})",
                            R"({"version":"1.0.0","version":"1.0.1"})"}) {
        test::write_file(file(), bad);
        EXPECT_EQ(read_sentinel(), std::nullopt) << bad;
    }
    // write_sentinel emits compact JSON, and the directory scan below checks that no .tmp file is
    // left beside it after the write.
    ASSERT_TRUE(write_sentinel("1.2.3"));
    EXPECT_EQ(test::read_file(file()), R"({"version":"1.2.3"})");
    EXPECT_EQ(read_sentinel(), "1.2.3");
    for (const auto& e : fs::directory_iterator(file().parent_path())) EXPECT_NE(e.path().extension(), ".tmp");
}

// An invalid argument returns 1 and creates no sentinel. A valid one is stored as given and
// returns 0, even when it is older than the running version.
TEST_F(Sentinel, VersionRemindRollsBackOnlyToAPlainVersion) {
    EXPECT_EQ(run_version_remind("not-a-version"), 1);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(run_version_remind("1.10.9"), 0);
    EXPECT_EQ(read_sentinel(), "1.10.9");
}

// A heading line and the version and date that parse_h2 must return, or nullopt when the line is
// not a release heading.
struct H2Case {
    std::string line;
    std::optional<std::pair<VersionTriple, std::string>> want;
};
void PrintTo(const H2Case& c, std::ostream* os) { test::print_case_text(c.line, os); }
class Headings : public ::testing::TestWithParam<H2Case> {};
TEST_P(Headings, OnlyReleaseHeadings) { EXPECT_EQ(parse_h2(GetParam().line), GetParam().want); }
// Shared expectation for the rows that differ only in trailing white space or a leading byte
// prefix and must parse the same.
const std::pair<VersionTriple, std::string> k11010{{1, 10, 10}, "2026-05-16"};
// Only the shape ## [x.y.z] - YYYY-MM-DD is a release. Other heading levels, a missing or
// slash-separated date, trailing text, blanks inside the brackets, a leading blank and
// link-reference lines all give nullopt.
INSTANTIATE_TEST_SUITE_P(
    Lines, Headings,
    ::testing::Values(H2Case{"## [1.10.10] - 2026-05-16", k11010},
                      H2Case{"## [0.9.3] - 2025-12-01", std::pair<VersionTriple, std::string>{{0, 9, 3}, "2025-12-01"}},
                      H2Case{"## [1.10.10] - 2026-05-16  \t", k11010}, H2Case{"\xEF\xBB\xBF## [1.10.10] - 2026-05-16", k11010},
                      H2Case{"# [1.10.10] - 2026-05-16", std::nullopt}, H2Case{"### [1.10.10] - 2026-05-16", std::nullopt},
                      H2Case{"## [1.10.10]", std::nullopt}, H2Case{"## ", std::nullopt},
                      H2Case{"## [1.10.10] - 2026/05/16", std::nullopt}, H2Case{"## [Unreleased]", std::nullopt},
                      H2Case{"## [1.10.10] - 2026-05-16 (yanked)", std::nullopt},
                      H2Case{"[1.10.10]: https://example.invalid/1.10.10", std::nullopt},
                      H2Case{"## [1.10.10-rc1] - 2026-05-16", std::nullopt},
                      H2Case{"## [ 1.10.10 ] - 2026-05-16", std::nullopt}, H2Case{"## [1.10] - 2026-05-16", std::nullopt},
                      H2Case{"## [1] - 2026-05-16", std::nullopt}, H2Case{" ## [1.10.10] - 2026-05-16", std::nullopt}));

// CRLF and LF endings may be mixed. A heading that is not a release, such as Unreleased, does not
// end a section, so it stays in the body of the release above it. Bodies lose their trailing line
// break, and a heading with nothing under it has an empty body.
TEST(Changelog, EntriesInFileOrderWithTheirBodies) {
    const auto three = parse_changelog(
        "\xEF\xBB\xBF# Changelog\r\n\r\n## [1.10.10] - 2026-05-16\r\n- a\r\n## [1.10.9] - 2026-05-15\n"
        "## [Unreleased]\n- b\n## [1.10.5] - 2026-05-11\n");
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0], (ChangelogEntry{{1, 10, 10}, "2026-05-16", "- a"}));
    EXPECT_EQ(three[1], (ChangelogEntry{{1, 10, 9}, "2026-05-15", "## [Unreleased]\n- b"}));
    EXPECT_EQ(three[2], (ChangelogEntry{{1, 10, 5}, "2026-05-11", ""}));
    // Indented list lines keep their indent, and the last body needs no final newline.
    const auto two = parse_changelog("## [1.0.0] - 2026-01-01\n- one\n  - two\n## [0.9.0] - 2025-12-01\n- old");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].body, "- one\n  - two");
    EXPECT_EQ(two[1].body, "- old");
    EXPECT_TRUE(parse_changelog("").empty());
}

// sections_between keeps versions v with old < v <= new, in file order: from 1.10.5 to 1.10.7 it
// yields 1.10.7 and then 1.10.6. When old is above new the result is empty.
TEST(Changelog, SectionsBetweenExcludeTheOldIncludeTheNew) {
    const auto entries = parse_changelog(
        "## [1.10.8] - 2026-01-04\n## [1.10.7] - 2026-01-03\n## [1.10.6] - 2026-01-02\n## [1.10.5] - 2026-01-01\n");
    const auto got = sections_between(entries, {1, 10, 5}, {1, 10, 7});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].version, (VersionTriple{1, 10, 7}));
    EXPECT_EQ(got[1].version, (VersionTriple{1, 10, 6}));
    EXPECT_TRUE(sections_between(entries, {1, 10, 8}, {1, 10, 5}).empty());
}

// The positions of `parts` in `text`, which must be increasing.
void expect_in_order(const std::string& text, std::initializer_list<std::string> parts) {
    // at moves past each match, so the next part is searched for only after it. A part that occurs
    // only earlier in the text fails the assertion.
    size_t at = 0;
    for (const std::string& p : parts) {
        const size_t found = text.find(p, at);
        ASSERT_NE(found, std::string::npos) << p << "\n" << text;
        at = found + p.size();
    }
}

// In the resolved form (changelog found, last argument true), the fields come in this fixed order,
// each on its own indented line, and the block ends with the closing tag and no newline.
TEST(Block, ResolvedOneStepWithDates) {
    const std::string b = build_block_reason("1.10.9", "1.10.10", "2026-05-15", "2026-05-16", 1, true);
    expect_in_order(b, {"<qel-version-changelog>\n", "  <old>1.10.9</old>\n", "  <new>1.10.10</new>\n",
                        "  <old_date>2026-05-15</old_date>\n", "  <new_date>2026-05-16</new_date>\n",
                        "  <step_count>1</step_count>\n",
                        "  <changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>\n", "  <instructions>\n",
                        "  </instructions>\n</qel-version-changelog>"});
    EXPECT_TRUE(b.ends_with("</qel-version-changelog>"));
    // The prompt quotes the three answer choices and spells out the range as exclusive of old and
    // inclusive of new. When both dates are given, they follow the example question.
    for (const char* s : {"\"Yes, full changelog\"", "\"Yes, highlights only\"", "\"Skip\"", "Pick 2-5 most impactful",
                          "read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md",
                          "e.g. \"QEL plugin updated v1.10.9 \u2192 v1.10.10. Print changelog?\" (released 2026-05-15 "
                          "\u2192 released 2026-05-16).",
                          "print every H2 section where 1.10.9 < version <= 1.10.10, verbatim",
                          "H2 sections where 1.10.9 < version <= 1.10.10. Pick"})
        EXPECT_NE(b.find(s), std::string::npos) << s;
    // Nine paragraphs.
    const std::string instructions = b.substr(b.find("  <instructions>\n") + 17);
    // The 17 skipped bytes are the length of the opening instructions line. Searching again from i
    // + 2 keeps a run of three newlines from counting twice, so eight gaps mean nine paragraphs.
    size_t gaps = 0;
    for (size_t i = instructions.find("\n\n"); i != std::string::npos; i = instructions.find("\n\n", i + 2)) ++gaps;
    EXPECT_EQ(gaps, 8u);
}

// The step count is printed as given, including 0. A count above one adds (N versions) to the
// question, and nullopt dates leave out the released suffix.
TEST(Block, StepCountsAndTheUnresolvedForm) {
    const std::string five = build_block_reason("1.8.3", "1.10.15", std::nullopt, std::nullopt, 5, true);
    EXPECT_NE(five.find("<step_count>5</step_count>"), std::string::npos);
    EXPECT_NE(five.find("\"QEL plugin updated v1.8.3 \u2192 v1.10.15 (5 versions). Print changelog?\"."),
              std::string::npos);
    EXPECT_EQ(five.find("(released"), std::string::npos);
    EXPECT_NE(build_block_reason("1.0.0", "1.0.1", "", "2026-01-01", 0, true).find("<step_count>0</step_count>"),
              std::string::npos);
    // The unresolved form (last argument false) writes NOT_RESOLVED as the path and leaves both
    // date tags empty. It tells the reader not to read the file and swaps the question for a
    // not-available notice, while still offering the same three choices.
    const std::string un = build_block_reason("1.10.9", "1.10.10", std::nullopt, std::nullopt, 1, false);
    for (const char* s : {"<changelog_path>NOT_RESOLVED</changelog_path>", "<old_date></old_date>",
                          "<new_date></new_date>", "not available", "Do NOT attempt to read", "\"Yes, full changelog\"",
                          "\"Yes, highlights only\"", "\"Skip\"",
                          "\"QEL plugin updated v1.10.9 \u2192 v1.10.10. Detailed changelog not available right now.\""})
        EXPECT_NE(un.find(s), std::string::npos) << s;
    EXPECT_EQ(un.find("read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md"), std::string::npos);
    EXPECT_EQ(un.find("Print changelog?"), std::string::npos);
}

// The version prompt against a spool and an optional changelog.
class VersionPrompt : public test::HomeTest {
protected:
    // Points CLAUDE_PLUGIN_ROOT at a plugin folder under tmp() for the fixture's whole life. Tests
    // that want a changelog write it there.
    VersionPrompt() : root_("CLAUDE_PLUGIN_ROOT", (tmp() / "plugin").string()) {}
    // Runs the prompt from `old` to `now`; the stored block, or nothing.
    std::optional<std::string> prompt(const std::string& old, const std::string& now) {
        // Each call first stores old as the sentinel, so calls within one test do not depend on
        // each other. The new version reaches the code only through the override.
        EXPECT_TRUE(write_sentinel(old));
        ScopedEnv v("QEL_OVERRIDE_PKG_VERSION", now);
        // version_prompt returns true when it queued nothing for quarn.
        const bool nothing = version_prompt("quarn");
        auto rows = peek_all("quarn", vykery_dir());
        EXPECT_TRUE(rows);
        // The sentinel moves to now only when now is plain semver; otherwise old stays.
        EXPECT_EQ(read_sentinel(), is_plain_semver(now) ? now : old);
        if (nothing) {
            EXPECT_TRUE(rows->empty());
            return std::nullopt;
        }
        // A queued prompt is exactly one row from version-change. It is marked delivered so that
        // the next call in the same test can expect a single row again.
        EXPECT_EQ(rows->size(), 1u);
        EXPECT_EQ(rows->back().from_id, "version-change");
        std::string body = rows->back().body;
        EXPECT_TRUE(mark_delivered("quarn", {rows->back().id}, vykery_dir()));
        return body;
    }
    // Takes the text between the step_count tags; 12 is the length of the opening tag, and "none"
    // means no block.
    static std::string steps(const std::optional<std::string>& block) {
        if (!block) return "none";
        const size_t a = block->find("<step_count>") + 12;
        return block->substr(a, block->find("</step_count>") - a);
    }
    ScopedEnv root_;
};

// With no sentinel yet, the first run only records the version and queues nothing. A second run at
// the same version also queues nothing.
TEST_F(VersionPrompt, FirstRunRecordsSilentlyThenEachChangeIsOfferedOnce) {
    ScopedEnv v("QEL_OVERRIDE_PKG_VERSION", "1.10.15");
    EXPECT_TRUE(version_prompt("quarn"));
    EXPECT_EQ(read_sentinel(), "1.10.15");
    EXPECT_TRUE(version_prompt("quarn"));
    EXPECT_TRUE(peek_all("quarn", vykery_dir())->empty());
    // A version that is no plain semver changes nothing.
    EXPECT_EQ(prompt("1.10.15", "1.10.16-dev"), std::nullopt);
    // The deferred row is not for a listening poll.
    EXPECT_TRUE(prompt("1.10.14", "1.10.15"));
    EXPECT_EQ(pending_count_non_deferred("quarn", vykery_dir()).value(), 0);
}

// Without a changelog file, 1.8.3 to 1.10.15 counts 2 steps, while a patch step, a major step and
// a rollback each count 1. The block always takes the unresolved form.
TEST_F(VersionPrompt, StepCountWithoutAChangelog) {
    EXPECT_EQ(steps(prompt("1.8.3", "1.10.15")), "2");
    EXPECT_EQ(steps(prompt("1.10.9", "1.10.10")), "1");
    EXPECT_EQ(steps(prompt("1.10.15", "2.0.0")), "1");
    EXPECT_EQ(steps(prompt("1.10.15", "1.9.0")), "1");
    EXPECT_NE(prompt("1.8.3", "1.10.15")->find("NOT_RESOLVED"), std::string::npos);
}

TEST_F(VersionPrompt, StepCountAndDatesFromTheChangelog) {
    test::write_file(tmp() / "plugin" / "CHANGELOG.md",
                     "# Changelog\n\n## [1.10.16] - 2026-06-03\n- c\n## [1.10.15] - 2026-06-02\n- b\n"
                     "## [1.10.9] - 2026-05-15\n- a\n");
    const auto block = prompt("1.10.9", "1.10.16");
    EXPECT_EQ(steps(block), "2");
    EXPECT_NE(block->find("<old_date>2026-05-15</old_date>\n  <new_date>2026-06-03</new_date>"), std::string::npos);
    EXPECT_NE(block->find("(2 versions). Print changelog?\" (released 2026-05-15 \u2192 released 2026-06-03)."),
              std::string::npos);
    // No section for either version: no dates, and a count of 0 raised to 1.
    const auto none = prompt("2.0.0", "2.0.1");
    // The path stays resolved because the file was found, even though no section matched either
    // version.
    EXPECT_EQ(steps(none), "1");
    EXPECT_NE(none->find("<old_date></old_date>\n  <new_date></new_date>"), std::string::npos);
    EXPECT_EQ(none->find("(released"), std::string::npos);
    EXPECT_NE(none->find("$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>"), std::string::npos);
}

}  // namespace
}  // namespace vyk
