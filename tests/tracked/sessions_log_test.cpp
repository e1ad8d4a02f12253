/*
 * Tests the sessions log: composing and parsing its rows (one compact JSON object per line),
 * checking triggers and the timestamp shape, and the append and seal operations on an agent
 * worktree's sessions.log. The pure functions are checked first. The SessionsLog fixture then
 * drives append_session_entry, which rereads and rewrites the whole file while holding the
 * worktree directory's lock, and seal_and_rotate, which commits the rows in the worktree and then
 * empties the file. highest_sealed_generation reads generations back from the subjects of those
 * seal commits, so the subject format checked here is also the one it parses.
 */
#include "tracked/tracked.h"
#include "tracked/sessions_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "perch/paths.h"
#include "support/git_helpers.h"
#include "support/support.h"
#include "sys/file_lock.h"
#include "tracked/error.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::git_in;

// The exact bytes compose_session_line must produce: keys in the order ts, session_uuid, trigger,
// no spaces, and a single trailing newline.
const std::string EXAMPLE =
    R"({"ts":"2026-05-20T08:00:00Z","session_uuid":"e0616fa0-1234-5678-9abc-def012345678","trigger":"pulse"})"
    "\n";

TEST(SessionLines, ComposeIsOneCompactLine) {
    EXPECT_EQ(compose_session_line("2026-05-20T08:00:00Z", "e0616fa0-1234-5678-9abc-def012345678", "pulse"), EXAMPLE);
    // A uuid holding newlines must come out escaped inside the JSON string, so the terminator is
    // the line's only real newline and find('\n') equals size() - 1.
    const std::string line = compose_session_line("t", "a\nb\nc", "boot");
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find(R"("a\nb\nc")"), std::string::npos);
}

TEST(SessionLines, ParseKeepsOrderAndDropsMalformedLines) {
    // Of these lines only the first and the last survive. Dropped are: text that is not JSON, an
    // empty line, a row with no trigger, a row with a duplicated trigger key, and a row whose ts
    // is a number. The last line is kept despite an unknown extra key and a CRLF ending.
    const std::string text = compose_session_line("t1", "uuid1", "boot") + "not json\n\n" +
                             R"({"ts":"t","session_uuid":"x"})" "\n" +
                             R"({"ts":"t","session_uuid":"x","trigger":"boot","trigger":"pulse"})" "\n" +
                             R"({"ts":1,"session_uuid":"x","trigger":"boot"})" "\n" +
                             R"({"ts":"t2","session_uuid":"uuid2","trigger":"pulse","extra":1})" "\r\n";
    const auto rows = parse_session_lines(text);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (SessionEntry{"t1", "uuid1", "boot"}));
    EXPECT_EQ(rows[1], (SessionEntry{"t2", "uuid2", "pulse"}));

    std::string three;
    // Round trip: three composed lines parse back to three entries, in order.
    for (const char* s : {"a", "b", "c"}) three += compose_session_line("2026-05-20T08:00:00Z", s, "pulse");
    const auto back = parse_session_lines(three);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[2], (SessionEntry{"2026-05-20T08:00:00Z", "c", "pulse"}));
    // Whitespace-only text yields no rows rather than an error.
    EXPECT_TRUE(parse_session_lines("  \n\n").empty());
}

TEST(SessionLines, TriggersAndTimestamp) {
    // Exactly these four lower-case words pass; a case change, a trailing space or another word
    // fails.
    for (const char* t : {"boot", "pulse", "commune", "signoff"}) EXPECT_TRUE(validate_trigger(t)) << t;
    for (const char* t : {"", "BOOT", "heartbeat", "pulse ", "gibberish"}) EXPECT_FALSE(validate_trigger(t)) << t;
    const std::string ts = session_timestamp_now();
    // Twenty characters in the fixed shape YYYY-MM-DDTHH:MM:SSZ, so positions 4, 10 and the last
    // are fixed. Fixed width also lets timestamps be compared as strings further down.
    ASSERT_EQ(ts.size(), 20u);
    EXPECT_EQ(ts[4], '-');
    EXPECT_EQ(ts[10], 'T');
    EXPECT_EQ(ts.back(), 'Z');
}

class SessionsLog : public test::HomeTest {
protected:
    // Path of the log inside the agent's worktree; rows() parses whatever the file holds right
    // now.
    fs::path log() { return agent_worktree_path("quarn") / "sessions.log"; }
    std::vector<SessionEntry> rows() { return parse_session_lines(test::read_file(log())); }
};

TEST_F(SessionsLog, AppendAddsRowsAndRefreshKeepsPlace) {
    ASSERT_TRUE(append_session_entry("quarn", "s1", "boot"));
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].session_uuid, "s1");
    // Together with the s2 row added next, this gives five rows, one per distinct uuid/trigger
    // pair.
    for (const char* t : {"pulse", "commune", "signoff"}) ASSERT_TRUE(append_session_entry("quarn", "s1", t));
    ASSERT_TRUE(append_session_entry("quarn", "s2", "pulse"));
    // Rewrite the first row with an old time and a malformed line after it.
    auto before = rows();
    // The old timestamp sorts below any current one, so the EXPECT_GT below proves the refresh.
    // The garbage line proves malformed lines are not carried over.
    std::string text = compose_session_line("2000-01-01T00:00:00Z", "s1", "boot") + "garbage\n";
    for (size_t i = 1; i < before.size(); ++i) text += compose_session_line(before[i].ts, before[i].session_uuid, before[i].trigger);
    test::write_file(log(), text);

    // A repeated uuid/trigger pair updates that row's time where it stands: the count stays 5,
    // s1/boot stays first and s2 stays last.
    ASSERT_TRUE(append_session_entry("quarn", "s1", "boot"));
    const auto after = rows();
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[0].session_uuid, "s1");
    EXPECT_EQ(after[0].trigger, "boot");
    EXPECT_GT(after[0].ts, "2000-01-01T00:00:00Z");
    EXPECT_EQ(after[4].session_uuid, "s2");
    // The garbage is gone, so the append rewrote the file from parsed rows instead of appending to
    // the raw text.
    EXPECT_EQ(test::read_file(log()).find("garbage"), std::string::npos);
}

TEST_F(SessionsLog, RejectedAppendLeavesNoLog) {
    // An invalid trigger is refused before any file is written, and the error detail carries the
    // refused value.
    auto bad = append_session_entry("quarn", "s", "gibberish");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, TrackedError::Kind::InvalidTrigger);
    EXPECT_EQ(bad.error().detail, "gibberish");
    EXPECT_FALSE(fs::exists(log()));
    // Both the id and the trigger are bad here, and the result is InvalidId, so the id is checked
    // first.
    auto id = append_session_entry("../etc", "s", "gibberish");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind, TrackedError::Kind::InvalidId);
    // seal_and_rotate validates the id too, reporting it in detail.
    auto seal = seal_and_rotate("../etc", 1);
    ASSERT_FALSE(seal);
    EXPECT_EQ(seal.error().detail, "../etc");
}

// A log that exists but cannot be read keeps its rows: it is never rewritten from empty.
TEST_F(SessionsLog, UnreadableLogIsLeftAlone) {
    ASSERT_TRUE(ensure_agent_worktree("quarn"));
    // The link names itself, so every attempt to follow it fails while the entry itself stays
    // present. The append must report Io and leave the link exactly as it was.
    fs::create_symlink("sessions.log", log());  // exists, and every open fails
    auto loop = append_session_entry("quarn", "s2", "pulse");
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, TrackedError::Kind::Io);
    EXPECT_EQ(fs::read_symlink(log()), "sessions.log");
    fs::remove(log());

    // Permission bits do not stop root, so the unreadable-file half cannot be set up.
    if (::geteuid() == 0) return;  // root reads every file
    ASSERT_TRUE(append_session_entry("quarn", "s1", "boot"));
    const std::string before = test::read_file(log());
    // With no permissions the read fails. The append must return Io instead of treating the log as
    // empty and overwriting the s1 row.
    fs::permissions(log(), fs::perms::none);
    auto r = append_session_entry("quarn", "s2", "pulse");
    // Permissions are restored before any ASSERT, so a failed assertion cannot leave an unreadable
    // file for read_file or for teardown.
    fs::permissions(log(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TrackedError::Kind::Io);
    EXPECT_EQ(test::read_file(log()), before);
}

// The read-modify-write holds the lock on the worktree directory: a writer waits for the holder.
TEST_F(SessionsLog, AppendWaitsForTheWorktreeLock) {
    auto wt = ensure_agent_worktree("quarn");
    ASSERT_TRUE(wt);
    // Kept in an optional so the lock can be released mid-test with reset().
    std::optional<Result<FileLock>> held(FileLock::on_directory(*wt));
    ASSERT_TRUE(*held) << held->error();
    std::thread writer([] { EXPECT_TRUE(append_session_entry("quarn", "s1", "boot")); });
    // For 300 ms the log must not appear, which shows the writer thread is blocked on the held
    // directory lock.
    EXPECT_FALSE(test::wait_for([&] { return fs::exists(log()); }, std::chrono::milliseconds(300)));
    held.reset();
    writer.join();
    EXPECT_EQ(rows().size(), 1u);
    std::vector<std::string> names;
    // Only .git and sessions.log remain, so the append leaves nothing else in the worktree.
    for (const auto& e : fs::directory_iterator(*wt)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".git", "sessions.log"}));
}

TEST_F(SessionsLog, SealCommitsRowsThenEmpties) {
    for (const char* t : {"boot", "pulse", "commune"}) ASSERT_TRUE(append_session_entry("quarn", "s1", t));
    const fs::path wt = agent_worktree_path("quarn");
    // The commit subject is "sessions: <id> seal gen <n>", the file is emptied, and the committed
    // version still holds all three rows.
    auto r = seal_and_rotate("quarn", 2);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(git_in(wt, {"log", "-1", "--format=%s"}), "sessions: quarn seal gen 2");
    EXPECT_EQ(test::read_file(log()), "");
    EXPECT_EQ(parse_session_lines(git_in(wt, {"show", "HEAD:sessions.log"})).size(), 3u);

    // Empty now: sealing again commits nothing.
    const std::string head = git_in(wt, {"rev-parse", "HEAD"});
    // With the log already empty, sealing makes no commit and HEAD stays the same.
    ASSERT_TRUE(seal_and_rotate("quarn", 3));
    EXPECT_EQ(git_in(wt, {"rev-parse", "HEAD"}), head);
}

TEST_F(SessionsLog, SealOfMissingOrBlankLogIsANoOp) {
    // No log file yet: the seal succeeds and the branch keeps its single starting commit.
    ASSERT_TRUE(seal_and_rotate("quarn", 1));
    const fs::path wt = agent_worktree_path("quarn");
    EXPECT_EQ(git_in(wt, {"rev-list", "--count", "HEAD"}), "1");
    // Blank-only text has no rows, so nothing is committed and the file is left byte for byte, not
    // emptied.
    test::write_file(log(), "\n\n  \n");
    ASSERT_TRUE(seal_and_rotate("quarn", 1));
    EXPECT_EQ(git_in(wt, {"rev-list", "--count", "HEAD"}), "1");
    EXPECT_EQ(test::read_file(log()), "\n\n  \n");
}

// Rows already committed by an earlier seal whose emptying failed: nothing new to commit, so the
// seal succeeds and the log is emptied.
TEST_F(SessionsLog, SealOfAlreadyCommittedRowsSucceeds) {
    ASSERT_TRUE(append_session_entry("quarn", "s1", "boot"));
    const fs::path wt = agent_worktree_path("quarn");
    // Committing the same content by hand leaves git with nothing to commit. The seal must count
    // that as success and still empty the log.
    git_in(wt, {"add", "sessions.log"});
    git_in(wt, {"commit", "-q", "-m", "sessions: quarn seal gen 1"});
    auto r = seal_and_rotate("quarn", 1);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(test::read_file(log()), "");
}

// The seals are where the numbering of an agent's generations is kept besides its status record.
TEST_F(SessionsLog, HighestSealedGenerationReadsTheSealCommits) {
    // Without a worktree the lookup returns nothing and does not create one as a side effect.
    EXPECT_FALSE(highest_sealed_generation("quarn"));  // no worktree: nothing, and none is made
    EXPECT_FALSE(fs::exists(agent_worktree_path("quarn")));
    // Sealed out of order as 2, 11, 3. The answer 11 is neither the latest seal (3) nor the
    // largest as text ("3" > "11"), so the numbers are compared as integers.
    for (uint32_t gen : {2u, 11u, 3u}) {
        ASSERT_TRUE(append_session_entry("quarn", "s" + std::to_string(gen), "boot"));
        ASSERT_TRUE(seal_and_rotate("quarn", gen));
    }
    EXPECT_EQ(highest_sealed_generation("quarn"), 11u);
    // Subjects that only look like a seal, or another agent's, are passed over.
    const fs::path wt = agent_worktree_path("quarn");
    // Decoys: a number with trailing text, another agent whose id starts with this one, and a
    // missing number. Each commit rewrites the log, so none of them is empty.
    for (const char* subject : {"sessions: quarn seal gen 99x", "sessions: quarn2 seal gen 40", "sessions: quarn seal gen "}) {
        test::write_file(log(), std::string(subject) + "\n");
        git_in(wt, {"add", "sessions.log"});
        git_in(wt, {"commit", "-q", "-m", subject});
    }
    EXPECT_EQ(highest_sealed_generation("quarn"), 11u);
    // An invalid id also yields nothing.
    EXPECT_FALSE(highest_sealed_generation("../etc"));
}

}  // namespace
}  // namespace vyk
