// The live-context subcommands driven through the real binary, with real git, against a
// temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.h"
#include "support/process_helpers.h"
#include "support/support.h"
#include "support/text_shape.h"
#include "sys/spawn.h"
#include "tracked/git.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Holds what a child process reported; the defaults (exit code -1, empty streams) are what a run
// that could not be started turns into, so checks on the exit code then fail instead of passing by
// accident.
struct CliResult {
    int exit_code = -1;
    std::string out, err;
};

// Records a non-fatal test failure carrying the spawn error, then returns an empty CliResult
// rather than dereferencing a failed Result, so one broken run does not abort the whole test.
CliResult from(const Result<RunOutcome>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (!r) return {};
    return {r->exit_code, r->std_out, r->std_err};
}

// Exact stderr expected when amend-signoff names an agent whose perch exists but that has never
// saved a context.
constexpr const char* kNoAmend = "NO-CONTEXT:quarn (nothing to amend \xe2\x80\x94 no stored context)\n";

// Each test gets a fresh home from HomeTest, plus two directories under tmp(): "proj", a git
// repository with one commit on branch main, and "plain", which is not a repository; expected
// stamps are built from that commit.
class LiveContext : public test::HomeTest {
protected:
    // The directories must exist before git runs in them, and the first commit must land so HEAD
    // resolves for head() and proj_frontmatter().
    LiveContext() {
        fs::create_directories(proj());
        fs::create_directories(plain());
        git({"init", "-q", "-b", "main"});
        write_file(proj() / "README", "readme\n");
        git({"add", "README"});
        git({"commit", "-q", "-m", "init commit"});
    }

    fs::path proj() const { return tmp() / "proj"; }
    fs::path plain() const { return tmp() / "plain"; }
    // Per-agent directory inside the tracked store; after a save it holds live_context.md and a
    // .git file.
    fs::path agent(const std::string& id) const { return home() / "psyches" / "tracked" / "agents" / id; }

    // Every child runs with COMPUTERNAME fixed, which is where the "machine: testhost" stamp comes
    // from, and with global and system git config cut off so the developer's own settings cannot
    // change git's output.
    RunOptions in(const fs::path& dir) const {
        RunOptions o;
        o.cwd = dir.string();
        o.set = {{"COMPUTERNAME", "testhost"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
        return o;
    }

    // Runs the built binary with the given arguments; the one-argument overload below runs it from
    // proj().
    CliResult vyk(const std::vector<std::string>& args, const fs::path& cwd) const {
        return from(test::run_vyk(args, in(cwd)));
    }
    CliResult vyk(const std::vector<std::string>& args) const { return vyk(args, proj()); }

    // git in the test project, as its user would run it.
    std::string git(std::vector<std::string> args, const fs::path& dir = {}) const {
        // The identity is passed with -c because in() hides the global config, so commits made
        // here still get a fixed author.
        std::vector<std::string> argv{"git", "-c", "user.name=Tester", "-c", "user.email=t@example.com"};
        argv.insert(argv.end(), args.begin(), args.end());
        // An empty dir means proj(); agent_git passes the agent's worktree instead.
        const auto r = from(run_process(argv, in(dir.empty() ? proj() : dir)));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Trailing newlines are stripped so results compare with plain literals, e.g. "abc\n\n"
        // becomes "abc"; tests that compare with file text add the newline back.
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // Full SHA of proj's HEAD; it is read fresh on each call, so it follows any commit a test
    // makes.
    std::string head() const { return git({"rev-parse", "HEAD"}); }
    std::string agent_git(const std::string& id, std::vector<std::string> args) const {
        return git(std::move(args), agent(id));
    }

    // Expected front matter for a save made from proj(): machine from COMPUTERNAME, project from
    // the directory name, branch and HEAD from the repository.
    std::string proj_frontmatter() const {
        return "---\nmachine: testhost\nproject: proj\nbranch: main\nhead_sha: " + head() +
               "\nhead_subject: init commit\n---\n";
    }
};

// Six first saves of a new agent at once: the store and the worktree are created once, every
// save succeeds without a warning, and the worktree is left clean with no git lock behind.
TEST_F(LiveContext, ConcurrentFirstSavesOfANewAgentAllLand) {
    constexpr int kSaves = 6;
    std::vector<CliResult> results(kSaves);
    std::vector<std::thread> threads;
    // A start barrier: each thread bumps the counter and spins until all six have arrived, so the
    // six processes are spawned as close together as the scheduler allows.
    std::atomic<int> ready{0};
    for (int i = 0; i < kSaves; ++i) {
        // i is captured by value and each thread writes only its own slot of results, so no lock
        // is needed.
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kSaves) std::this_thread::yield();  // all start together
            results[i] = vyk({"live", "context-save", "quarn", "save number " + std::to_string(i)});
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kSaves; ++i) {
        EXPECT_EQ(results[i].exit_code, 0) << i << ": " << results[i].err;
        EXPECT_EQ(results[i].err, "") << i;
    }
    // Empty porcelain output means no save left the worktree with uncommitted or untracked
    // changes.
    EXPECT_EQ(agent_git("quarn", {"status", "--porcelain"}), "");
    const std::string saved = read_file(agent("quarn") / "live_context.md");
    // agent_git strips the final newline, so one is added back to compare the committed blob with
    // the file on disk.
    EXPECT_EQ(agent_git("quarn", {"show", "HEAD:live_context.md"}) + "\n", saved);
    const std::string subjects = agent_git("quarn", {"log", "--format=%s"});
    // Only checks that some commit has this subject prefix, since which save ran last is not
    // fixed.
    EXPECT_NE(subjects.find("context-save: quarn live_context \xe2\x80\x94 save number "), std::string::npos) << subjects;
    // The worktree's admin directory inside the seed repository's git dir; an index.lock left
    // there would block later git commands in the worktree.
    const fs::path admin = home() / "psyches" / "tracked" / "seed" / "worktrees" / "quarn";
    EXPECT_FALSE(fs::exists(admin / "index.lock"));
    size_t entries = 0;
    // Counts subdirectories of worktrees: exactly one means the racing saves registered a single
    // worktree between them.
    for (const auto& e : fs::directory_iterator(admin.parent_path())) entries += e.is_directory();
    EXPECT_EQ(entries, 1u);
}

TEST_F(LiveContext, SaveWritesFrontMatterAndBodyAndCommits) {
    // Arguments are joined with spaces and the body is trimmed: "  hello" and "world \n" become
    // "hello world".
    auto r = vyk({"live", "context-save", "quarn", "  hello", "world \n"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(agent("quarn") / "live_context.md"), proj_frontmatter() + "hello world\n");
    // A .git that is a regular file, not a directory, marks the agent directory as a linked
    // worktree.
    EXPECT_TRUE(fs::is_regular_file(agent("quarn") / ".git"));
    EXPECT_EQ(agent_git("quarn", {"log", "-1", "--format=%s"}), "context-save: quarn live_context \xe2\x80\x94 hello world");
    const std::string body = agent_git("quarn", {"log", "-1", "--format=%b"});
    // The commit body repeats the stamp as key: value lines, one per front-matter field.
    EXPECT_EQ(body, "Machine: testhost\nProject: proj\nBranch: main\nHead-SHA: " + head() + "\nHead-Subject: init commit");
    EXPECT_EQ(agent_git("quarn", {"show", "--name-only", "--format=", "HEAD"}), "live_context.md");

    // With "memformat.xml" beside it, both go into one commit; a second save replaces the file.
    write_file(agent("quarn") / "memformat.xml", "<self/>\n");
    // memformat.xml was written outside the tool and is untracked; this save is expected to commit
    // it alongside the context.
    r = vyk({"live", "context-save", "quarn", "second"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(agent("quarn") / "live_context.md"), proj_frontmatter() + "second\n");
    EXPECT_EQ(agent_git("quarn", {"show", "--name-only", "--format=", "HEAD"}), "live_context.md\nmemformat.xml");
}

TEST_F(LiveContext, SaveOutsideARepositoryStampsMachineAndProjectOnly) {
    // Run from plain(): there is no repository, so the stamp has no branch or head lines and the
    // project is still the directory name.
    const auto r = vyk({"live", "context-save", "quarn", "plain", "body"}, plain());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(agent("quarn") / "live_context.md"), "---\nmachine: testhost\nproject: plain\n---\nplain body\n");
    // Kept as intended: the stamp says once that it could not read a HEAD commit.
    EXPECT_EQ(r.err, "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n");
}

TEST_F(LiveContext, SaveRefusals) {
    // The body is checked before the id: a blank body with a bad id reports the empty body.
    auto r = vyk({"live", "context-save", "../etc", " \n\t"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "empty context body\n");
    r = vyk({"live", "context-save", "../etc", "body"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "INVALID_ID:../etc\n");
    // A rejected id must not create anything outside the store's agent directories.
    EXPECT_FALSE(fs::exists(home() / "psyches" / "tracked" / "etc"));
    EXPECT_EQ(r.out, "");
}

TEST_F(LiveContext, SaveReplacesTheFileWholeNeverInPlace) {
    ASSERT_EQ(vyk({"live", "context-save", "quarn", "first"}).exit_code, 0);
    // A reader holding the old file (here a hard link) keeps the whole old text: the new one is
    // renamed over it, never truncated and rewritten.
    fs::create_hard_link(agent("quarn") / "live_context.md", tmp() / "old.md");
    ASSERT_EQ(vyk({"live", "context-save", "quarn", "second"}).exit_code, 0);
    // The hard link keeps the old inode, so its full old text shows the save wrote a new file and
    // renamed it into place.
    EXPECT_EQ(read_file(tmp() / "old.md"), proj_frontmatter() + "first\n");
    ASSERT_EQ(vyk({"live", "amend-signoff", "quarn", "note"}).exit_code, 0);
    fs::remove(tmp() / "old.md");
    // The amendment lands at the very end of the current file.
    EXPECT_TRUE(read_file(agent("quarn") / "live_context.md").ends_with("\nnote\n"));
}

TEST_F(LiveContext, FailedWritesKeepThePreviousContext) {
    ASSERT_EQ(vyk({"live", "context-save", "quarn", "precious"}).exit_code, 0);
    fs::create_directories(home() / "vykery" / "quarn");
    const std::string before = read_file(agent("quarn") / "live_context.md");
    // A file-size limit makes every write past 1 KiB fail, as a full disk would (the signal is
    // ignored so the write reports EFBIG): the previous context must survive whole.
    const std::string big(4000, 'x');
    auto limited = [&](std::vector<std::string> args) {
        // The binary becomes $0 and the test's arguments "$@"; exec replaces the shell, so the
        // limit and the ignored signal carry over to vyk.
        std::vector<std::string> argv{"sh", "-c", "trap '' XFSZ; ulimit -f 2; exec \"$0\" \"$@\"", test::vyk_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return from(run_process(argv, in(proj())));
    };
    auto r = limited({"live", "context-save", "quarn", big});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("failed to write context file: ")) << r.err;
    EXPECT_EQ(read_file(agent("quarn") / "live_context.md"), before);

    r = limited({"live", "amend-signoff", "quarn", big});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("failed to write amended context: ")) << r.err;
    EXPECT_EQ(read_file(agent("quarn") / "live_context.md"), before);
    EXPECT_FALSE(fs::exists(home() / "vykery" / "quarn" / ".last-commune-epoch"));
    // No leftover .tmp files: a failed write must clean up its temporary copy as well as leave the
    // old file untouched.
    for (const auto& e : fs::directory_iterator(agent("quarn")))
        EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST_F(LiveContext, AmendAppendsSectionsMovesCursorAndCommits) {
    ASSERT_EQ(vyk({"live", "context-save", "quarn", "initial body"}).exit_code, 0);
    // With the perch present, the amend also writes the cursor checked at the end of the test.
    fs::create_directories(home() / "vykery" / "quarn");
    auto r = vyk({"live", "amend-signoff", "quarn", "first", "amendment"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    r = vyk({"live", "amend-signoff", "quarn", "second amendment"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Each section: an empty line, the dated heading, its own front matter, the note.
    const std::string text = read_file(agent("quarn") / "live_context.md");
    // A view walked forward section by section; each ASSERT stops the walk as soon as the layout
    // differs.
    std::string_view rest = text;
    const std::string saved = proj_frontmatter() + "initial body";
    ASSERT_TRUE(rest.starts_with(saved)) << rest;
    rest.remove_prefix(saved.size());
    // Each amend's arguments are joined with spaces into one note line, so "first", "amendment"
    // becomes "first amendment".
    for (const std::string note : {"first amendment", "second amendment"}) {
        const std::string_view heading = "\n\n## Post-Signoff Amendment (";
        ASSERT_TRUE(rest.starts_with(heading)) << rest;
        rest.remove_prefix(heading.size());
        // 25 characters is a local RFC 3339 time with a numeric offset, e.g.
        // YYYY-MM-DDTHH:MM:SS+HH:MM.
        EXPECT_TRUE(test::is_local_rfc3339(rest.substr(0, 25))) << rest;
        rest.remove_prefix(25);
        const std::string section = ")\n" + proj_frontmatter() + note;
        ASSERT_TRUE(rest.starts_with(section)) << rest;
        rest.remove_prefix(section.size());
    }
    // After the last note the file ends with exactly one newline.
    EXPECT_EQ(rest, "\n");
    EXPECT_EQ(agent_git("quarn", {"log", "-1", "--format=%s"}),
              "amend-signoff: quarn live_context \xe2\x80\x94 second amendment");
    // An amend commit touches only the context file.
    EXPECT_EQ(agent_git("quarn", {"show", "--name-only", "--format=", "HEAD"}), "live_context.md");
    const std::string cursor = read_file(home() / "vykery" / "quarn" / ".last-commune-epoch");
    // The cursor holds a positive decimal number and nothing else.
    EXPECT_TRUE(test::is_positive_decimal(cursor)) << cursor;
}

TEST_F(LiveContext, AmendTrimsTrailingBlankLinesOfTheOldText) {
    ASSERT_EQ(vyk({"live", "context-save", "quarn", "x"}).exit_code, 0);
    const auto ctx = agent("quarn") / "live_context.md";
    // Written directly, bypassing the tool: a line with trailing spaces and three trailing blank
    // lines.
    write_file(ctx, "# baseline context\nprior state  \n\n\n");
    ASSERT_EQ(vyk({"live", "amend-signoff", "quarn", "note"}).exit_code, 0);
    // Trailing spaces and blank lines of the old text are removed, then exactly one blank line is
    // placed before the heading.
    EXPECT_TRUE(read_file(ctx).starts_with("# baseline context\nprior state\n\n## Post-Signoff Amendment ("));
    // No perch directory: no cursor file is made.
    EXPECT_FALSE(fs::exists(home() / "vykery" / "quarn"));
}

TEST_F(LiveContext, AmendRefusals) {
    // The empty amendment is reported before the bad id, as with context-save.
    auto r = vyk({"live", "amend-signoff", "../x", "  "});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "empty amendment body\n");
    // A dot makes the id invalid, just as path separators do.
    r = vyk({"live", "amend-signoff", "a.b", "note"});
    EXPECT_EQ(r.err, "INVALID_ID:a.b\n");
    // The perch exists but no context was ever saved: the amend is refused and creates neither the
    // context file nor the cursor.
    fs::create_directories(home() / "vykery" / "quarn");
    r = vyk({"live", "amend-signoff", "quarn", "note"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kNoAmend);
    EXPECT_FALSE(fs::exists(agent("quarn") / "live_context.md"));
    EXPECT_FALSE(fs::exists(home() / "vykery" / "quarn" / ".last-commune-epoch"));
}

TEST_F(LiveContext, DownloadBuildsThePayloadInOrder) {
    ASSERT_EQ(vyk({"live", "context-save", "quarn", "BODY-MARKER"}).exit_code, 0);
    write_file(agent("quarn") / "memformat.xml", "<mem>MEMFORMAT-MARKER</mem>");
    const auto r = vyk({"live", "psyche-download", "quarn"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Stored stamp and current state carry the same attributes, since proj has not moved since the
    // save.
    const std::string attrs = " machine=\"testhost\" project=\"proj\" branch=\"main\" head_sha=\"" + head() +
                              "\" head_subject=\"init commit\"";
    // Payload order: the memformat block, a blank line, the stored stamp, the current state with
    // its two commit counters, then the body.
    EXPECT_EQ(r.out, "<memformat>\n<mem>MEMFORMAT-MARKER</mem></memformat>\n\n<psyche-stamp" + attrs + "/>\n<current" +
                         attrs + " commits_since=\"0\" commits_unpulled=\"0\"/>\nBODY-MARKER\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(LiveContext, DriftDirectiveUntilSuppressed) {
    ASSERT_EQ(vyk({"live", "context-save", "quarn", "body"}).exit_code, 0);
    write_file(proj() / "more", "x\n");
    git({"add", "more"});
    // One commit after the save, so the download reports commits_since="1".
    git({"commit", "-q", "-m", "second commit"});
    auto r = vyk({"live", "psyche-download", "quarn"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(" commits_since=\"1\" commits_unpulled=\"0\"/>\n<!-- ATTENTION SELF: this project has advanced"),
              std::string::npos)
        << r.out;
    // The drift directive is closed as an HTML-style comment just before the body.
    EXPECT_TRUE(r.out.ends_with("MUST NOT be offered.\n-->\nbody\n")) << r.out;

    // Suppression is keyed by agent and project name; afterwards the stamps remain but the
    // directive is gone.
    r = vyk({"live", "suppress-drift", "quarn", "proj"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    r = vyk({"live", "psyche-download", "quarn"});
    EXPECT_EQ(r.out.find("ATTENTION SELF"), std::string::npos);
    EXPECT_NE(r.out.find("<psyche-stamp"), std::string::npos);
    EXPECT_NE(r.out.find("<current"), std::string::npos);

    // Project names go through the same id check as agent ids, so a slash is refused.
    r = vyk({"live", "suppress-drift", "quarn", "foo/bar"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "INVALID_ID:foo/bar\n");
}

TEST_F(LiveContext, DownloadWithoutContext) {
    // A valid id with nothing stored: exit 1, nothing on stdout, the reason on stderr.
    auto r = vyk({"live", "psyche-download", "phase33-fresh-02-anchor"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "NO-CONTEXT:phase33-fresh-02-anchor (no stored context)\n");
    r = vyk({"live", "psyche-download", "../x"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "INVALID_ID:../x\n");
    // The rejected "../x" must not create a directory next to the store.
    EXPECT_FALSE(fs::exists(home() / "psyches" / "tracked" / "x"));
}

TEST_F(LiveContext, DownloadFoldsPendingDropFiles) {
    ASSERT_EQ(vyk({"live", "context-save", "quarn", "# baseline"}).exit_code, 0);
    // A pending drop file named after the agent inside the project's directory.
    write_file(proj() / ".claude" / "quarn-commune.md", "pending-body\n");
    auto r = vyk({"live", "psyche-download", "quarn"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The drop file is appended after the body under its own heading.
    EXPECT_NE(r.out.find("# baseline\n\n## Pending Commune (written "), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with(")\npending-body\n"));
    // Once folded, the drop file is removed, so it is not folded twice.
    EXPECT_FALSE(fs::exists(proj() / ".claude" / "quarn-commune.md"));
    // Folded into the context: the next download carries it in the body.
    r = vyk({"live", "psyche-download", "quarn"});
    EXPECT_NE(r.out.find("# baseline\n\n## Pending Commune (written "), std::string::npos) << r.out;
}

TEST_F(LiveContext, FirstDownloadAfterALegacyLayoutFindsTheMigratedContext) {
    // A flat file of the old layout: the store moves it into the agent's worktree when it is
    // first ensured, which the download does before it reads anything.
    write_file(home() / "psyches" / "tracked" / "quarn.md", "---\nmachine: m\nproject: other\n---\nlegacy body\n");
    // Run from plain(), so the current-state line has only machine and project.
    const auto r = vyk({"live", "psyche-download", "quarn"}, plain());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The stored stamp comes straight from the legacy file's front matter.
    EXPECT_TRUE(r.out.starts_with("<psyche-stamp machine=\"m\" project=\"other\"/>\n<current machine=\"testhost\" "
                                  "project=\"plain\" commits_since=\"0\" commits_unpulled=\"0\"/>\n"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("/>\nlegacy body\n")) << r.out;
    EXPECT_TRUE(fs::exists(agent("quarn") / "live_context.md"));
}

TEST_F(LiveContext, DownloadWithoutIdUsesThisSessionsLivePerch) {
    auto o = in(proj());
    // With a session id and no agent argument, the download must find the agent through a perch
    // bound to this session.
    o.set.emplace_back("VYK_SESSION_ID", "sess-123");
    auto r = from(test::run_vyk({"live", "psyche-download"}, o));
    EXPECT_EQ(r.exit_code, 1);
    // Before any perch exists the lookup fails the same way as for a perch in the wrong state.
    EXPECT_EQ(r.err, "NO_PERCH: no live agent for this session\n");

    ASSERT_EQ(vyk({"live", "context-save", "quarn", "session body"}).exit_code, 0);
    const auto perch = home() / "vykery" / "quarn";
    // A perch here is the ready file plus info.json.
    write_file(perch / "ready", "");
    // Builds info.json for quarn bound to sess-123; only the state field changes between the two
    // cases below.
    auto info = [](const char* state) {
        return std::string(R"({"vyk_id":"quarn","started":"2026-01-01 00:00:00 PT","mode":"listen","pid":1,)") +
               R"("session_id":"sess-123","state":")" + state + R"("})";
    };
    write_file(perch / "info.json", info("listener"));
    r = from(test::run_vyk({"live", "psyche-download"}, o));
    EXPECT_EQ(r.exit_code, 1);  // a listener perch is not a live agent
    EXPECT_EQ(r.err, "NO_PERCH: no live agent for this session\n");

    // Only the state "live" lets the session resolve to quarn.
    write_file(perch / "info.json", info("live"));
    r = from(test::run_vyk({"live", "psyche-download"}, o));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("/>\nsession body\n")) << r.out;
}

// A save whose `git commit` outlives its 500 ms bound: a git on PATH that runs the real one and
// then stays (the commit landed) is a success; one that stays before it runs is the warning.
enum class SlowCommit { after_committing, before_committing };

// One case: name labels the test, when picks the side of the real commit the wrapper sleeps on,
// lands says whether a new commit is expected.
struct SlowCommitCase {
    const char* name;
    SlowCommit when;
    bool lands;
};
// Lets gtest print a case by its name in failure output.
void PrintTo(const SlowCommitCase& c, std::ostream* os) { *os << c.name; }

class SlowGitCommit : public LiveContext, public ::testing::WithParamInterface<SlowCommitCase> {
protected:
    // The first git on PATH: the real one the wrapper runs.
    static std::string real_git() {
        // Reads this test process's own PATH, which never contains the wrapper directory, so the
        // wrapper cannot find itself; with no PATH it looks in /usr/bin only.
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/bin";
        // Splits on ':' and uses start <= size so the entry after the last colon is checked too;
        // e.g. "/a:/b" tries /a/git, then /b/git.
        for (size_t start = 0; start <= dirs.size();) {
            const size_t end = std::min(dirs.find(':', start), dirs.size());
            const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "git";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
            start = end + 1;
        }
        return "/usr/bin/git";
    }

    // A directory holding a `git` that stays for a while around its "commit" subcommand only;
    // the bounded run's kill ends it (and its sleep) at the bound.
    fs::path slow_git_dir(SlowCommit when) const {
        const fs::path dir = tmp() / "slow-git";
        fs::create_directories(dir);
        // Exactly one of before and after holds the sleep, chosen by when.
        const std::string before = when == SlowCommit::before_committing ? "sleep 30; " : "";
        const std::string after = when == SlowCommit::after_committing ? "sleep 30; " : "";
        // The script scans its arguments for "commit"; if found it runs the real git with all
        // arguments, keeps its exit status and sleeps on the chosen side; any other call execs the
        // real git unchanged.
        write_file(dir / "git",
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do\n"
                   "  if [ \"$a\" = commit ]; then " + before + "'" + real_git() + "' \"$@\"; rc=$?; " + after +
                   "exit $rc; fi\n"
                   "done\n"
                   "exec '" + real_git() + "' \"$@\"\n");
        // owner_all includes the execute bit, so the shell script can be run as git.
        fs::permissions(dir / "git", fs::perms::owner_all);
        return dir;
    }
};

TEST_P(SlowGitCommit, ACommitThatLandedPastItsBoundIsASuccess) {
    const SlowCommitCase& c = GetParam();
    // The worktree exists first, made by the real git: the seed's own commit is not the subject.
    ASSERT_EQ(vyk({"live", "context-save", "quarn", "first"}).exit_code, 0);
    // HEAD of the agent's worktree before the slow save; compared afterwards to see whether a
    // commit landed.
    const std::string before = agent_git("quarn", {"rev-parse", "HEAD"});

    RunOptions o = in(proj());
    // The wrapper directory is placed first so every git the binary spawns resolves to the
    // wrapper.
    o.set.emplace_back("PATH", slow_git_dir(c.when).string() + ":" + std::getenv("PATH"));
    o.unset.emplace_back(GIT_BOUND_FLOOR_ENV);  // the bound is the subject: the program's own
    const CliResult r = from(test::run_vyk({"live", "context-save", "quarn", "second"}, o));
    // Exit code 0 in both cases: the file is written before the commit is attempted.
    EXPECT_EQ(r.exit_code, 0) << r.err;  // the payload is on disk either way
    EXPECT_EQ(read_file(agent("quarn") / "live_context.md"), proj_frontmatter() + "second\n");
    const std::string subject = agent_git("quarn", {"log", "-1", "--format=%s"});
    // Sleeping after the real commit means HEAD moved even though git ran past the bound, and no
    // warning is printed.
    if (c.lands) {
        EXPECT_EQ(r.err, "");
        EXPECT_NE(agent_git("quarn", {"rev-parse", "HEAD"}), before);
        EXPECT_EQ(subject, "context-save: quarn live_context \xe2\x80\x94 second");
    } else {
        // Sleeping before the commit means git is ended at the bound before committing: HEAD stays
        // put and the warning is printed.
        EXPECT_EQ(r.err,
                  "WARNING: tracked commit failed for quarn: git failed: git timed out (payload still on disk; further "
                  "failures silenced)\n");
        EXPECT_EQ(agent_git("quarn", {"rev-parse", "HEAD"}), before);
    }
}

// Two cases, named by CaseName from each case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, SlowGitCommit,
                         ::testing::Values(SlowCommitCase{"landed_then_stayed", SlowCommit::after_committing, true},
                                           SlowCommitCase{"stayed_before_committing", SlowCommit::before_committing,
                                                          false}),
                         test::CaseName{});

}  // namespace
}  // namespace vyk
