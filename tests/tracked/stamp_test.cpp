/*
 * Tests Stamp, a record of machine, project and optional branch, head_sha and head_subject, and
 * its three renderings: escaped event attributes, a YAML front-matter block and commit trailers.
 * It also tests the helpers those renderings share (yaml_quote, cap_subject_72, trailer_value) and
 * is_commit_id_text. The StampGit fixture fills stamps from real directories through machine_name
 * and stamp_for_dir, and counts commits with commits_since_in and commits_unpulled_in, both
 * outside and inside a repository. Renderers emit only the fields that are present, so every case
 * compares exact strings.
 */
#include "tracked/stamp.h"

#include <unistd.h>

#include "support/case_name.h"
#include "support/git_helpers.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

using test::ELLIPSIS;

// All five fields set, in the order machine, project, branch, head_sha, head_subject.
Stamp full() { return {"m", "p", "b", "abc", "s"}; }

TEST(StampRender, EventAttrs) {
    // Absent fields produce nothing; each attribute that is present carries its own leading space.
    EXPECT_EQ(event_attrs({"m", "p", {}, {}, {}}), R"( machine="m" project="p")");
    EXPECT_EQ(event_attrs(full()), R"( machine="m" project="p" branch="b" head_sha="abc" head_subject="s")");
    Stamp s{"m", "p", {}, {}, R"(feat: <script> "x" & y)"};
    // <, >, " and & in a value become entities, so the value cannot end the attribute or inject
    // markup.
    EXPECT_NE(event_attrs(s).find(R"(head_subject="feat: &lt;script&gt; &quot;x&quot; &amp; y")"), std::string::npos);
}

TEST(StampRender, YamlFrontmatter) {
    // The block is fenced by --- lines with fields in fixed order, and absent fields are left out.
    EXPECT_EQ(yaml_frontmatter({"m", "p", {}, {}, {}}), "---\nmachine: m\nproject: p\n---\n");
    EXPECT_EQ(yaml_frontmatter(full()), "---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n");
    Stamp s{"m", "p", {}, {}, "feat: refactor"};
    // A value containing ": " is double-quoted (through yaml_quote) so YAML does not read it as a
    // nested mapping.
    EXPECT_NE(yaml_frontmatter(s).find("\nhead_subject: \"feat: refactor\"\n"), std::string::npos);
}

// A line break in a host or directory name can neither end the YAML block nor split an EVENT line.
TEST(StampRender, LineBreaksInMachineAndProjectBecomeBlanks) {
    // Each CR and each LF becomes one space, so "\r\n" gives two. The project is then quoted only
    // because the result contains ": ".
    Stamp s{"host\r\n---\nx", "proj\nevil: 1", {}, {}, {}};
    EXPECT_EQ(yaml_frontmatter(s), "---\nmachine: host  --- x\nproject: \"proj evil: 1\"\n---\n");
    EXPECT_EQ(event_attrs(s), R"( machine="host  --- x" project="proj evil: 1")");
}

TEST(StampRender, CommitTrailers) {
    Stamp s{"host1", "proj", "main", "abc123", "feat: stuff"};
    // Agent scope includes Project; Project scope drops it. Trailers are joined by "\n" with no
    // final newline.
    EXPECT_EQ(commit_trailers(s, TrailerScope::Agent),
              "Machine: host1\nProject: proj\nBranch: main\nHead-SHA: abc123\nHead-Subject: feat: stuff");
    EXPECT_EQ(commit_trailers(s, TrailerScope::Project), "Machine: host1\nBranch: main\nHead-SHA: abc123\nHead-Subject: feat: stuff");
    EXPECT_EQ(commit_trailers({"host1", "p", {}, {}, {}}, TrailerScope::Agent), "Machine: host1\nProject: p");
    // The CR after the branch is dropped, only the subject's first line is kept, and the absent
    // head_sha adds no trailer.
    Stamp multi{"m", "p", "main\r", {}, "first\nsecond\nthird"};
    EXPECT_EQ(commit_trailers(multi, TrailerScope::Agent), "Machine: m\nProject: p\nBranch: main\nHead-Subject: first");
    // Leading blanks survive, the text stops at the first line break, and trailing blanks are
    // trimmed: "  lead\t \r\nx" gives "  lead".
    EXPECT_EQ(trailer_value("  lead\t \r\nx"), "  lead");
}

struct QuoteCase {
    std::string in, out;
};
// Lets gtest print each case's input readably instead of as raw bytes.
void PrintTo(const QuoteCase& c, std::ostream* os) { test::print_case_text(c.in, os); }
class YamlQuote : public ::testing::TestWithParam<QuoteCase> {};
TEST_P(YamlQuote, Quotes) { EXPECT_EQ(yaml_quote(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(Cases, YamlQuote,
                         ::testing::Values(QuoteCase{"plain", "plain"}, QuoteCase{"", ""},
                                           QuoteCase{"#comment", "\"#comment\""},
                                           QuoteCase{"feat: x", "\"feat: x\""},
                                           QuoteCase{R"(a "quoted" thing)", R"("a \"quoted\" thing")"},
                                           QuoteCase{R"(c:\dir)", R"("c:\\dir")"}, QuoteCase{" lead", "\" lead\""},
                                           QuoteCase{"trail ", "\"trail \""}, QuoteCase{"\tx", "\tx"},
                                           QuoteCase{"-x", "-x"}, QuoteCase{"[a", "[a"}, QuoteCase{"{a", "{a"}));

TEST(CapSubject72, Cases) {
    // 73 plain characters keep the first 72 plus ELLIPSIS; exactly 72 are returned as they are.
    EXPECT_EQ(cap_subject_72(std::string(73, 'a')), std::string(72, 'a') + ELLIPSIS);
    EXPECT_EQ(cap_subject_72(std::string(72, 'a')), std::string(72, 'a'));
    std::string emoji = "feat: \xE2\x9C\xA8 add 100 emojis ";
    for (int i = 0; i < 80; ++i) emoji += "\xF0\x9F\x8E\x89";
    // With multi-byte text the result is an unchanged byte prefix of the input followed by the
    // three-byte ELLIPSIS.
    const std::string capped = cap_subject_72(emoji);
    EXPECT_EQ(capped.substr(capped.size() - 3), ELLIPSIS);
    EXPECT_EQ(capped, emoji.substr(0, capped.size() - 3) + ELLIPSIS);
    EXPECT_EQ(cap_subject_72("first line\nsecond line"), "first line");
    // Unlike trailer_value, the subject is trimmed on both sides and cut at the first line break.
    EXPECT_EQ(cap_subject_72("  padded \r\nx"), "padded");
}

TEST(CommitIdText, OnlyFourToSixtyFourHexDigits) {
    // 4 to 64 hex digits of either case. Text shaped like an option or a revision expression
    // fails, which is what keeps such text out of git's argument list.
    EXPECT_TRUE(is_commit_id_text("abcd"));
    EXPECT_TRUE(is_commit_id_text(std::string(64, 'F')));
    EXPECT_FALSE(is_commit_id_text("abc"));
    EXPECT_FALSE(is_commit_id_text(std::string(65, 'a')));
    EXPECT_FALSE(is_commit_id_text("--output=/x"));
    EXPECT_FALSE(is_commit_id_text("abcg"));
    EXPECT_FALSE(is_commit_id_text("HEAD~1"));
}

class StampGit : public test::HomeTest {};

TEST_F(StampGit, MachineNameFromComputerNameElseHostname) {
    {
        // COMPUTERNAME is returned verbatim, surrounding spaces included.
        test::ScopedEnv name("COMPUTERNAME", " box ");
        EXPECT_EQ(machine_name(), " box ");
    }
    // An empty COMPUTERNAME falls back to a fake hostname command whose output is trimmed; when
    // that command fails the name is "unknown".
    test::ScopedEnv name("COMPUTERNAME", "");
    test::FakeBin bin(tmp() / "bin");
    bin.script("hostname", "echo '  fake-host  '\n");
    EXPECT_EQ(machine_name(), "fake-host");
    bin.script("hostname", "exit 1\n");
    EXPECT_EQ(machine_name(), "unknown");
}

TEST_F(StampGit, OutsideARepository) {
    const fs::path dir = tmp() / "plain-dir";
    fs::create_directories(dir);
    // Outside a repository the project is the directory's own name, all git fields are absent, and
    // both commit counts return nothing.
    const Stamp s = stamp_for_dir(dir);
    EXPECT_EQ(s.project, "plain-dir");
    EXPECT_FALSE(s.machine.empty());
    EXPECT_FALSE(s.branch);
    EXPECT_FALSE(s.head_sha);
    EXPECT_FALSE(s.head_subject);
    EXPECT_FALSE(repo_basename(dir));
    EXPECT_FALSE(commits_since_in(dir, std::string(40, '0')));
    EXPECT_FALSE(commits_unpulled_in(dir));
    EXPECT_EQ(stamp_for_dir(".").project.empty(), false);
}

TEST_F(StampGit, InsideARepository) {
    const fs::path repo = tmp() / "my-proj";
    test::make_repo(repo);
    fs::create_directories(repo / "sub");
    // From a subdirectory, the project is the repository root's name, not the subdirectory's.
    const Stamp s = stamp_for_dir(repo / "sub");
    EXPECT_EQ(s.project, "my-proj");
    EXPECT_EQ(s.branch, "trunk");
    EXPECT_EQ(s.head_subject, "first commit");
    ASSERT_TRUE(s.head_sha);
    EXPECT_EQ(s.head_sha->size(), 40u);
    EXPECT_TRUE(is_commit_id_text(*s.head_sha));

    const std::string first = *s.head_sha;
    test::write_file(repo / "b", "b\n");
    test::git_in(repo, {"add", "b"});
    test::git_in(repo, {"commit", "-q", "-m", "second"});
    // One commit after `first`, whether it is given as the full id or a 7-digit prefix.
    EXPECT_EQ(commits_since_in(repo, first), 1u);
    EXPECT_EQ(commits_since_in(repo, first.substr(0, 7)), 1u);
    EXPECT_FALSE(commits_unpulled_in(repo));  // no upstream
}

// A stored head_sha is text from a file: one that looks like an option never reaches git.
TEST_F(StampGit, StoredCommitIdThatIsAnOptionNeverReachesGit) {
    const fs::path repo = tmp() / "repo";
    test::make_repo(repo);
    const fs::path target = tmp() / "written-by-git";
    // The option-shaped id fails is_commit_id_text, so git never runs and the target file never
    // appears.
    EXPECT_FALSE(commits_since_in(repo, "--output=" + target.string()));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(StampGit, WarningPrintedOncePerProcess) {
    const fs::path dir = tmp() / "plain";
    fs::create_directories(dir);
    // Re-executed in a fresh process, so no earlier stamp of this process has printed it yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            (void)stamp_for_dir(dir);
            (void)stamp_for_dir(dir);
            std::error_code ec;
            fs::remove_all(tmp(), ec);  // std::exit skips the fixture that would
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^WARNING: git unavailable / timed out \\(>500ms\\); stamping machine\\+project only\n$");
}

}  // namespace
}  // namespace vyk
