/*
 * Tests append_pending_sections, which looks for <project>/.claude/<id>-commune.md and
 * <id>-signoff.md. Each drop file found becomes a "## Pending Commune" or "## Pending Signoff"
 * section, commune first, whose heading holds the file's modification time. The section is
 * appended both to the caller's string and to the agent's context file, and the drop file is
 * deleted afterwards. The return value says whether anything was appended. A failed append to the
 * context file keeps the drop file and leaves the string as it was.
 */
#include "live/pending.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "live/context.h"
#include "support/case_name.h"
#include "support/support.h"
#include "support/text_shape.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// Fixture paths: the project directory, a drop file of a given kind for "quarn", and that agent's
// context file.
class Pending : public test::HomeTest {
protected:
    fs::path project() const { return tmp() / "proj"; }
    fs::path drop(const std::string& kind) const { return project() / ".claude" / ("quarn-" + kind + ".md"); }
    fs::path ctx() const { return ctx_md_path("quarn"); }
};

TEST_F(Pending, SignoffOnly) {
    test::write_file(drop("signoff"), "signoff only\n");
    std::string out;
    ASSERT_TRUE(append_pending_sections(out, project(), "quarn"));
    const std::string head = "\n## Pending Signoff (written ", tail = ")\nsignoff only\n";
    ASSERT_TRUE(out.starts_with(head) && out.ends_with(tail)) << out;
    // The text between the heading and the closing parenthesis is a local RFC 3339 timestamp.
    EXPECT_TRUE(test::is_local_rfc3339(out.substr(head.size(), out.size() - head.size() - tail.size()))) << out;
    EXPECT_FALSE(fs::exists(drop("signoff")));
    // The context file did not exist, so afterwards it holds exactly the appended text.
    EXPECT_EQ(test::read_file(ctx()), out);
}

TEST_F(Pending, NoDropFileTouchesNothing) {
    std::string out = "existing payload\n";
    EXPECT_FALSE(append_pending_sections(out, project(), "quarn"));
    EXPECT_EQ(out, "existing payload\n");
    EXPECT_FALSE(fs::exists(ctx()));
}

TEST_F(Pending, BothKindsInOrderAppendedToExistingFile) {
    test::write_file(ctx(), "# baseline\nprior state\n");
    test::write_file(drop("commune"), "commune body\n");
    test::write_file(drop("signoff"), "signoff body");
    std::string out = "<memformat>\nbody\n</memformat>\n\n";
    ASSERT_TRUE(append_pending_sections(out, project(), "quarn"));
    // Because out already ended in an empty line, the added newline before the heading leaves two
    // empty lines.
    EXPECT_NE(out.find("</memformat>\n\n\n## Pending Commune (written "), std::string::npos);
    const auto c = out.find("## Pending Commune"), s = out.find("## Pending Signoff");
    EXPECT_LT(c, s);
    // A drop file with no final newline gets one, so "signoff body" ends as "signoff body\n".
    EXPECT_TRUE(out.ends_with(")\nsignoff body\n"));
    EXPECT_NE(out.find(")\ncommune body\n\n## Pending Signoff"), std::string::npos);
    const auto file = test::read_file(ctx());
    // The context file gets the same separation rule applied to its own prior content, independent
    // of the string's.
    EXPECT_TRUE(file.starts_with("# baseline\nprior state\n\n## Pending Commune (written "));
    EXPECT_LT(file.find("Pending Commune"), file.find("Pending Signoff"));
    EXPECT_FALSE(fs::exists(drop("commune")));
    EXPECT_FALSE(fs::exists(drop("signoff")));
}

struct SepCase {
    const char* name;
    std::string out_before, expect_prefix;
};
void PrintTo(const SepCase& c, std::ostream* os) { *os << c.name; }

class PendingSeparation : public Pending, public ::testing::WithParamInterface<SepCase> {};

// Separation rule: a non-empty out without a final newline first gets one, then a single newline
// precedes the heading. Thus "text" and "text\n" both give "text\n\n##", while an already-empty
// line is kept and a second one is added.
TEST_P(PendingSeparation, OneEmptyLineBeforeTheHeading) {
    test::write_file(drop("commune"), "x\n");
    std::string out = GetParam().out_before;
    ASSERT_TRUE(append_pending_sections(out, project(), "quarn"));
    EXPECT_TRUE(out.starts_with(GetParam().expect_prefix)) << out;
}

INSTANTIATE_TEST_SUITE_P(Table, PendingSeparation,
                         ::testing::Values(SepCase{"empty", "", "\n## Pending Commune (written "},
                                           SepCase{"no_newline", "text", "text\n\n## Pending Commune"},
                                           SepCase{"one_newline", "text\n", "text\n\n## Pending Commune"},
                                           SepCase{"two_newlines", "text\n\n", "text\n\n\n## Pending Commune"}),
                         test::CaseName{});

TEST_F(Pending, EmptyDropFileGivesHeadingAndEmptyLine) {
    test::write_file(drop("commune"), "");
    std::string out;
    ASSERT_TRUE(append_pending_sections(out, project(), "quarn"));
    EXPECT_TRUE(out.ends_with(")\n\n"));
    // Three newlines: the separator before the heading, the end of the heading line, and the
    // terminator added to the empty body.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
}

TEST_F(Pending, HeadingCarriesTheDropFilesModificationTime) {
    test::write_file(drop("commune"), "hello");
    // The expected "+00:00" offset holds only where the local zone resolves to UTC for this test.
    const struct timespec times[2] = {{1778832000, 0}, {1778832000, 0}};  // 2026-05-15T08:00:00Z
    ASSERT_EQ(::utimensat(AT_FDCWD, drop("commune").c_str(), times, 0), 0);
    std::string out;
    ASSERT_TRUE(append_pending_sections(out, project(), "quarn"));
    EXPECT_EQ(out, "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello\n");
}

// Failure is checked per drop file, so the signoff append is still attempted after the commune one
// fails, and each failure prints its own warning.
TEST_F(Pending, UnappendableContextKeepsTheDropFile) {
    test::write_file(drop("commune"), "keep me\n");
    test::write_file(drop("signoff"), "signoff body\n");
    // A directory where the context file should be: it cannot be opened for appending.
    fs::create_directories(ctx());
    std::string out = "before\n";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(append_pending_sections(out, project(), "quarn"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "before\n");
    EXPECT_EQ(test::read_file(drop("commune")), "keep me\n");
    EXPECT_TRUE(fs::exists(drop("signoff")));
    // Each warning is wrapped in a terminal color escape and a symbol, and names the kind, the id
    // and the context file's path before the system error text.
    const std::string prefix = "\x1b[31m\xe2\x9a\xa0 psyche-download: failed to append pending commune for quarn to " +
                               test::as_text(ctx()).string() + ": ";
    EXPECT_TRUE(err.starts_with(prefix)) << err;
    EXPECT_NE(err.find(" (drop file retained for retry)\x1b[0m\n\x1b[31m\xe2\x9a\xa0 psyche-download: failed to "
                       "append pending signoff for quarn"),
              std::string::npos)
        << err;
}

TEST_F(Pending, RefusesIdsThatFailValidation) {
    // A crafted id must neither reach the drop-file name nor the context file's path.
    fs::create_directories(project() / ".claude");
    test::write_file(project() / ".claude" / "..-commune.md", "x\n");
    for (const char* id : {"..", "../x", "a.b", ""}) {
        std::string out;
        EXPECT_FALSE(append_pending_sections(out, project(), id)) << id;
        // A refused id appends nothing, and "a.b" is refused as well as path-like ids.
        EXPECT_EQ(out, "");
    }
    EXPECT_TRUE(fs::exists(project() / ".claude" / "..-commune.md"));
}

}  // namespace
}  // namespace vyk
