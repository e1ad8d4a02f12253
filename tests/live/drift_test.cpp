/*
 * Tests how a stored stamp is compared with the current one, the fixed drift directive text, and
 * per-pair suppression markers under the temporary home. stamps_drifted decides drift.
 * drift_directive_due combines that decision with is_suppressed for a self id.
 * suppress_drift_result validates both parts before creating the suppressions directory, then
 * writes an empty marker named self__project.marker. Only the marker's existence is checked.
 */
#include "live/drift.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/case_name.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// The reference current stamp; every table case is this stamp, a copy with some fields changed, or
// a wholly different one.
Stamp cur() { return Stamp{"host", "proj", "main", "abc123", "subject"}; }

struct DriftCase {
    const char* name;
    std::optional<Stamp> stored;
    bool drift;
};
// Lets gtest print a case by its name instead of dumping the optional stamp.
void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class DriftDecision : public ::testing::TestWithParam<DriftCase> {};

TEST_P(DriftDecision, ComparesBranchShaMachineInTheSameProject) {
    EXPECT_EQ(stamps_drifted(GetParam().stored, cur()), GetParam().drift);
}

// Copies cur() and applies one mutation, so each table row differs from the current stamp only in
// the fields its lambda touches.
Stamp with(void (*f)(Stamp&)) {
    Stamp s = cur();
    f(s);
    return s;
}

// Drift needs a stored stamp in the same project, matched case-sensitively: "Proj" against "proj"
// counts as another project, so nothing drifts. Within the project a different branch, sha or
// machine drifts, but a different subject alone does not. A stored branch that is absent or empty
// while the current one is "main" counts as drift.
INSTANTIATE_TEST_SUITE_P(
    Table, DriftDecision,
    ::testing::Values(
        DriftCase{"no_stored", std::nullopt, false},
        DriftCase{"equal", cur(), false},
        DriftCase{"subject_only", with([](Stamp& s) { s.head_subject = "other"; }), false},
        DriftCase{"other_project_everything_differs", Stamp{"m2", "other", "b", "0000", "s"}, false},
        DriftCase{"project_case_differs", with([](Stamp& s) { s.project = "Proj"; s.branch = "x"; }), false},
        DriftCase{"branch", with([](Stamp& s) { s.branch = "old-branch"; }), true},
        DriftCase{"sha", with([](Stamp& s) { s.head_sha = "0000000000"; }), true},
        DriftCase{"machine", with([](Stamp& s) { s.machine = "elsewhere"; }), true},
        DriftCase{"stored_branch_absent", with([](Stamp& s) { s.branch.reset(); }), true},
        DriftCase{"stored_branch_empty", with([](Stamp& s) { s.branch = ""; }), true}),
    test::CaseName{});

// Absent branch, sha and subject on both sides compare equal rather than as drift.
TEST(DriftDecision, BothWithoutBranchAndShaAreEqual) {
    Stamp a{"host", "proj", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_FALSE(stamps_drifted(a, a));
}

// Pins the directive's exact size, its 12 newlines and its all-ASCII bytes. It also pins the
// opening line, the question, the three offered answers in order, and the closing line. The
// peer-contexts option must not appear among them.
TEST(DriftDirective, IsTheFixedTextByteForByte) {
    EXPECT_EQ(DRIFT_DIRECTIVE.size(), 472u);
    int lines = 0;
    for (char c : DRIFT_DIRECTIVE) {
        lines += c == '\n';
        EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80);
    }
    EXPECT_EQ(lines, 12);
    EXPECT_TRUE(DRIFT_DIRECTIVE.starts_with("<!-- ATTENTION SELF: this project has advanced since your last "
                                            "commune/signoff.\n"));
    EXPECT_NE(DRIFT_DIRECTIVE.find(
                  "\n  question: \"This project has advanced since my involvement. Should I catch up?\"\n"),
              std::string_view::npos);
    EXPECT_NE(DRIFT_DIRECTIVE.find("\n    - \"Observe new commits\"\n    - \"Skip for now\"\n    - \"Don't ask "
                                   "again\"\n"),
              std::string_view::npos);
    EXPECT_EQ(DRIFT_DIRECTIVE.find("- \"Peek at peer contexts\""), std::string_view::npos);
    EXPECT_TRUE(DRIFT_DIRECTIVE.ends_with("MUST NOT be offered.\n-->\n"));
}

class Suppression : public test::HomeTest {};

// Suppressing the same pair twice succeeds both times; the marker is keyed on both parts, so
// changing either one reads as unsuppressed.
TEST_F(Suppression, MarkerSilencesOnlyItsPair) {
    EXPECT_FALSE(is_suppressed("a", "p"));
    ASSERT_TRUE(suppress_drift_result("a", "p"));
    ASSERT_TRUE(suppress_drift_result("a", "p"));  // again: still fine
    const auto marker = home() / "suppressions" / "a__p.marker";
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(test::read_file(marker), "");
    EXPECT_TRUE(is_suppressed("a", "p"));
    EXPECT_FALSE(is_suppressed("a", "q"));
    EXPECT_FALSE(is_suppressed("b", "p"));
}

// stored and cur() share project "proj", so suppressing ("self", "proj") stops the directive for
// "self" only.
TEST_F(Suppression, DriftWithMarkerGetsNoDirective) {
    const Stamp stored = with([](Stamp& s) { s.branch = "old"; });
    EXPECT_TRUE(drift_directive_due("self", stored, cur()));
    ASSERT_TRUE(suppress_drift_result("self", "proj"));
    EXPECT_FALSE(drift_directive_due("self", stored, cur()));
    EXPECT_TRUE(drift_directive_due("other", stored, cur()));
}

// A marker written by other means counts too, since is_suppressed tests only for the file.
TEST_F(Suppression, ExistingEmptyFileCounts) {
    test::write_file(home() / "suppressions" / "a__p.marker", "");
    EXPECT_TRUE(is_suppressed("a", "p"));
}

// Building the path creates the suppressions directory as a side effect, and a part with '.' or a
// blank gives no path; is_suppressed then reports false.
TEST_F(Suppression, MarkerPathNeedsSafeParts) {
    const auto p = suppression_marker_path("a", "p");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->filename(), "a__p.marker");
    EXPECT_TRUE(fs::is_directory(home() / "suppressions"));
    EXPECT_FALSE(suppression_marker_path("a", "x.y").has_value());
    EXPECT_FALSE(suppression_marker_path("a", "x y").has_value());
    EXPECT_FALSE(is_suppressed("a", "x.y"));
}

struct RefusedCase {
    const char* name;
    std::string self_id, project, message;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class SuppressRefused : public test::HomeTest, public ::testing::WithParamInterface<RefusedCase> {};

// Validation runs before any directory is made, so a refused pair leaves no suppressions directory
// behind.
TEST_P(SuppressRefused, NothingCreated) {
    const auto& c = GetParam();
    const auto r = suppress_drift_result(c.self_id, c.project);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_FALSE(fs::exists(home() / "suppressions"));
}

// The error is "INVALID_ID:" followed by the first bad part. The self id is checked before the
// project, so when both are bad only the self id is named. An empty part leaves the text bare, and
// 65 characters is one over the accepted length.
INSTANTIATE_TEST_SUITE_P(Table, SuppressRefused,
                         ::testing::Values(RefusedCase{"empty_self", "", "p", "INVALID_ID:"},
                                           RefusedCase{"empty_project", "a", "", "INVALID_ID:"},
                                           RefusedCase{"slash", "a", "foo/bar", "INVALID_ID:foo/bar"},
                                           RefusedCase{"blank", "a", "a b", "INVALID_ID:a b"},
                                           RefusedCase{"dotdot", "../etc", "myproj", "INVALID_ID:../etc"},
                                           RefusedCase{"both_bad_self_first", "x.y", "z/w", "INVALID_ID:x.y"},
                                           RefusedCase{"sixty_five", std::string(65, 'a'), "p",
                                                       "INVALID_ID:" + std::string(65, 'a')}),
                         test::CaseName{});

// 64 characters in each part is the largest accepted length.
TEST_F(Suppression, SixtyFourCharactersAccepted) {
    EXPECT_TRUE(suppress_drift_result(std::string(64, 'a'), std::string(64, 'b')));
}

TEST_F(Suppression, UnwritableDirectoryReportsTheMarker) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores permissions";
    const auto dir = suppressions_dir();
    // Leaves the directory readable and searchable but not writable, so creating the marker fails.
    // Full rights are restored before the asserts so a failing assertion cannot leave the
    // directory locked.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    const auto r = suppress_drift_result("a", "p");
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to write suppression marker: ")) << r.error();
}

}  // namespace
}  // namespace vyk
