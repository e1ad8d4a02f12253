/*
 * Tests the two download entry points for agent "quarn", run from an empty working directory under
 * a temporary home. A payload is built from several optional pieces. A stamp comes from the
 * context file's front matter. A memformat block wraps memformat.xml. The current block describes
 * the machine and commit counts. The context body follows, and any pending drop files found under
 * the working directory's .claude come after it. Each piece appears only when its source exists.
 * The injection variant also drops the context's Pulse Log section.
 */
#include "live/download.h"

#include <gtest/gtest.h>

#include "live/context.h"
#include "perch/paths.h"
#include "support/support.h"
#include "tracked/tracked.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// Downloads from a plain directory (no repository) with the agent's worktree in place.
class Download : public test::HomeTest {
protected:
    // Switches into tmp()/work so the download treats that directory as the project; drop files
    // are planted under its .claude, as in PendingSectionsAloneMakeAPayload.
    Download() : old_cwd_(fs::current_path()) {
        fs::create_directories(tmp() / "work");
        fs::current_path(tmp() / "work");
    }
    // Restores the previous working directory so later tests do not run inside this fixture's
    // temporary tree.
    ~Download() override { fs::current_path(old_cwd_); }

    // Creates the agent's worktree if needed and returns its path; a creation failure is reported
    // with its error text but the path is still returned.
    fs::path agent_dir() {
        auto wt = ensure_agent_worktree("quarn");
        EXPECT_TRUE(wt) << (wt ? "" : wt.error().text());
        return agent_worktree_path("quarn");
    }

private:
    fs::path old_cwd_;
};

TEST_F(Download, NothingStoredGivesNone) {
    // With no context file, no memformat and no drop files, both variants give no payload.
    EXPECT_FALSE(download_payload("quarn").has_value());
    EXPECT_FALSE(download_payload_for_injection("quarn").has_value());
    // Kept as intended: the download ensures the worktree of any valid id.
    EXPECT_TRUE(fs::exists(agent_worktree_path("quarn") / ".git"));
}

TEST_F(Download, RefusesIdsThatFailValidation) {
    fs::create_directories(tmp() / "work" / ".claude");
    test::write_file(tmp() / "work" / ".claude" / "..-commune.md", "x\n");
    // Each id fails validation. The planted "..-commune.md" is what an id of ".." would pick up as
    // a drop file, so its survival shows that no rejected id reached the pending step. The missing
    // tracked agents directory shows that no worktree was made.
    for (const char* id : {"..", "../quarn", "a/b", "", "a b"}) EXPECT_FALSE(download_payload(id).has_value()) << id;
    EXPECT_TRUE(fs::exists(tmp() / "work" / ".claude" / "..-commune.md"));
    EXPECT_FALSE(fs::exists(home() / "psyches" / "tracked" / "agents"));
}

TEST_F(Download, MemformatAloneMakesAPayload) {
    test::write_file(agent_dir() / "memformat.xml", "<self><id>quarn</id></self>");
    const auto p = download_payload_for_injection("quarn");
    ASSERT_TRUE(p.has_value());
    // The memformat text is wrapped as stored, with no newline added before the closing tag,
    // followed by one empty line and then the current block; with no front matter there is no
    // stamp.
    EXPECT_TRUE(p->starts_with("<memformat>\n<self><id>quarn</id></self></memformat>\n\n<current machine=\""));
    EXPECT_EQ(p->find("<psyche-stamp"), std::string::npos);
}

TEST_F(Download, BodyWithoutFrontMatterFollowsTheCurrentBlock) {
    test::write_file(agent_dir() / "live_context.md", "## Status\nrunning\n");
    const auto p = download_payload("quarn");
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->starts_with("<current "));
    // The current block is one self-closing line whose last attributes are the two commit counts,
    // here both 0, and the body follows it unchanged.
    EXPECT_TRUE(p->ends_with(" commits_since=\"0\" commits_unpulled=\"0\"/>\n## Status\nrunning\n")) << *p;
    EXPECT_EQ(p->find("<memformat>"), std::string::npos);
}

TEST_F(Download, EmptyContextFileIsTheCurrentBlockAlone) {
    test::write_file(agent_dir() / "live_context.md", "");
    const auto p = download_payload("quarn");
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->starts_with("<current "));
    // The only newline is the one ending the current block: an empty body adds nothing.
    EXPECT_EQ(std::count(p->begin(), p->end(), '\n'), 1);
}

TEST_F(Download, InjectionCutsThePulseLog) {
    const auto dir = agent_dir();
    test::write_file(dir / "memformat.xml", "<m/>\n");
    test::write_file(dir / "live_context.md", "## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\npulse two\n");
    const auto full = download_payload("quarn");
    const auto injected = download_payload_for_injection("quarn");
    ASSERT_TRUE(full && injected);
    EXPECT_TRUE(full->ends_with("## Pulse Log (gen2)\npulse one\npulse two\n"));
    // The injected payload ends right after "running\n", so the empty line before the Pulse Log
    // heading is cut along with the section; the full payload keeps everything.
    EXPECT_TRUE(injected->ends_with("/>\n## Status\nrunning\n")) << *injected;
    EXPECT_EQ(injected->find("Pulse Log"), std::string::npos);
    EXPECT_NE(injected->find("<memformat>"), std::string::npos);
}

TEST_F(Download, StoredStampShownAndFrontMatterStripped) {
    test::write_file(agent_dir() / "live_context.md",
                     "---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n# body heading\nbody "
                     "content\n");
    const auto p = download_payload("quarn");
    ASSERT_TRUE(p.has_value());
    // Each front-matter key becomes a stamp attribute in the order shown, and the front-matter
    // lines themselves are removed from the body.
    EXPECT_TRUE(p->starts_with(
        "<psyche-stamp machine=\"m\" project=\"p\" branch=\"b\" head_sha=\"abc\" head_subject=\"s\"/>\n<current "));
    // Another project: no drift directive; the body follows the current block directly.
    EXPECT_EQ(p->find("ATTENTION SELF"), std::string::npos);
    EXPECT_TRUE(p->ends_with("/>\n# body heading\nbody content\n"));
}

TEST_F(Download, PendingSectionsAloneMakeAPayload) {
    test::write_file(tmp() / "work" / ".claude" / "quarn-signoff.md", "bye\n");
    const auto p = download_payload("quarn");
    ASSERT_TRUE(p.has_value());
    // With no context file, the drop file alone yields a payload: an empty line follows the
    // current block, then the heading with its timestamp, then the drop text.
    EXPECT_NE(p->find("/>\n\n## Pending Signoff (written "), std::string::npos) << *p;
    EXPECT_TRUE(p->ends_with(")\nbye\n"));
    // The section is also appended to the context file, which did not exist before, so the file
    // starts with the section's leading newline.
    EXPECT_TRUE(test::read_file(ctx_md_path("quarn")).starts_with("\n## Pending Signoff (written "));
}

}  // namespace
}  // namespace vyk
