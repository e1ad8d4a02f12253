// `cleanup-session`, the host's SessionEnd hook, through the built binary: the perches of the ended
// session with their `vyk poll` processes, against perches it must leave alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "perch/session_index.h"
#include "support/hook_helpers.h"
#include "support/perch_helpers.h"
#include "support/proc_helpers.h"
#include "support/stream_poll.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::make_perch;

const std::string kEnded = "sess-Z";

std::string cleaned(const std::string& id) { return "\x1b[36m\u2716 CLEANED:" + id + " (session cleanup)\x1b[0m\n"; }

class CleanupSession : public test::HookTest {
protected:
    RunOutcome cleanup(const std::vector<std::string>& args, const std::string& input = {},
                       std::vector<std::pair<std::string, std::string>> set = {}) {
        std::vector<std::string> argv{"cleanup-session"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = hook(argv, input, std::move(set));
        EXPECT_EQ(r.std_out, "");
        return r;
    }
    static std::string end_input(const std::string& session, const std::string& reason) {
        return R"({"session_id":")" + session + R"(","transcript_path":"/t.jsonl","cwd":"/proj","prompt_id":"p",)"
               R"("hook_event_name":"SessionEnd","reason":")" + reason + "\"}\n";
    }
    // A `vyk poll` of the test's own, with its record naming `session`; waits until it listens.
    std::unique_ptr<test::StreamedPoll> poll(const std::string& id, const std::string& session) {
        auto p = std::make_unique<test::StreamedPoll>(
            std::vector<std::string>{"poll", id, "--setup", "--session-id", session});
        EXPECT_TRUE(test::wait_for([&] {
            auto info = read_info_file(info_file(id));
            return fs::exists(ready_file(id)) && info && info->pid.as_number() == static_cast<uint32_t>(p->pid());
        })) << p->err();
        return p;
    }
    static bool ready(const std::string& id) { return fs::exists(ready_file(id)); }
};

TEST_F(CleanupSession, EndsTheSessionsPollsRemovesWorkersAndLeavesEverythingElse) {
    auto listener = poll("quarn", kEnded);
    // A working perch: its record written by hand, then taken over by a poll of the test's.
    make_perch({.id = "worker", .online = false, .state = PerchState::Working, .session_id = kEnded});
    index_session("worker", kEnded);  // as the setup that bound it would have
    test::StreamedPoll worker({"poll", "worker"});
    ASSERT_TRUE(test::wait_for([&] {
        return read_info_file(info_file("worker"))->pid.as_number() == static_cast<uint32_t>(worker.pid());
    }));
    // A stale pid that now names another program: the perch is stopped, the program lives.
    test::SleepChild sleeper;
    make_perch({.id = "sleeper", .session_id = kEnded, .pid = static_cast<uint32_t>(sleeper.pid())});
    make_perch({.id = "alpha-psyche", .state = PerchState::Psyche, .session_id = kEnded});
    make_perch({.id = "other-psyche", .state = PerchState::Psyche, .session_id = "sess-A"});
    auto other = poll("other", "sess-B");
    make_perch({.id = "prefix", .session_id = kEnded + "-more"});
    // A record that does not parse but names the session goes as a working perch does, its poll
    // ended all the same.
    auto broken = poll("broken", kEnded);
    test::write_file(vykery_dir() / "broken" / "info.json", R"({"vyk_id":"broken","session_id":"sess-Z")");
    // A link planted in the vykery directory is never followed.
    test::write_file(tmp() / "elsewhere" / "info.json", InfoJson::make("elsewhere", "listen", 1, kEnded,
                                                                       PerchState::Listener, std::nullopt, std::nullopt)
                                                            .dump());
    test::write_file(tmp() / "elsewhere" / "ready", "");
    fs::create_directory_symlink(tmp() / "elsewhere", vykery_dir() / "linked");
    test::write_file(vykery_dir() / ".session-cache", "quarn");

    const auto r = cleanup({kEnded});

    EXPECT_EQ(listener->wait(), 128 + SIGKILL);
    EXPECT_FALSE(ready("quarn"));
    EXPECT_TRUE(fs::exists(info_file("quarn")));
    EXPECT_EQ(worker.wait(), 128 + SIGKILL);
    EXPECT_FALSE(fs::exists(perch_dir("worker")));
    EXPECT_FALSE(ready("sleeper"));
    EXPECT_TRUE(test::pid_running(sleeper.pid()));
    EXPECT_EQ(broken->wait(), 128 + SIGKILL);
    EXPECT_FALSE(fs::exists(perch_dir("broken")));
    // A removed perch leaves no entry in the session index; a kept one keeps its entry.
    EXPECT_EQ(indexed_perches(kEnded), std::vector<std::string>{"quarn"});
    for (const char* kept : {"alpha-psyche", "other-psyche", "other", "prefix"}) {
        EXPECT_TRUE(ready(kept)) << kept;
        EXPECT_TRUE(fs::exists(info_file(kept))) << kept;
    }
    EXPECT_TRUE(test::pid_running(other->pid()));
    EXPECT_TRUE(fs::exists(tmp() / "elsewhere" / "ready"));
    EXPECT_FALSE(fs::exists(vykery_dir() / ".session-cache"));
    for (const char* id : {"quarn", "worker", "sleeper", "broken"})
        EXPECT_NE(r.std_err.find(cleaned(id)), std::string::npos) << id << "\n" << r.std_err;
    size_t lines = 0;
    for (size_t at = r.std_err.find("CLEANED:"); at != std::string::npos; at = r.std_err.find("CLEANED:", at + 1)) ++lines;
    EXPECT_EQ(lines, 4u) << r.std_err;
}

TEST_F(CleanupSession, IdsMatchWholeAndAsRecordedNeverEmpty) {
    make_perch({.id = "blank", .session_id = ""});
    make_perch({.id = "x-perch", .session_id = "x"});
    make_perch({.id = "quoted", .session_id = "a\"b\\c"});
    // Empty: never every perch recorded without a session; a text that would reach past the field
    // of another record matches nothing either.
    for (const std::string& id : {std::string(), std::string("x\",\"state\":\"listener"), std::string("a\"b")}) {
        EXPECT_EQ(cleanup({id}).std_err, "") << id;
        for (const char* kept : {"blank", "x-perch", "quoted"}) EXPECT_TRUE(ready(kept)) << id << " " << kept;
    }
    EXPECT_EQ(cleanup({}, {}, {{"VYK_SESSION_ID", ""}}).std_err, "");
    EXPECT_TRUE(ready("blank"));
    EXPECT_EQ(cleanup({"a\"b\\c"}).std_err, cleaned("quoted"));
    EXPECT_FALSE(ready("quoted"));
}

TEST_F(CleanupSession, SessionEndInputNamesTheSessionExceptForAClear) {
    make_perch({.id = "quarn", .session_id = kEnded});
    make_perch({.id = "bystander", .session_id = "sess-env"});
    test::write_file(vykery_dir() / ".session-cache", "quarn");
    // A clear goes on under a new id: nothing changes, not even the cache.
    EXPECT_EQ(cleanup({}, end_input(kEnded, "clear"), {{"VYK_SESSION_ID", "sess-env"}}).std_err, "");
    EXPECT_TRUE(ready("quarn"));
    EXPECT_TRUE(ready("bystander"));
    EXPECT_TRUE(fs::exists(vykery_dir() / ".session-cache"));
    // The input's id comes before VYK_SESSION_ID.
    EXPECT_EQ(cleanup({}, end_input(kEnded, "other"), {{"VYK_SESSION_ID", "sess-env"}}).std_err, cleaned("quarn"));
    EXPECT_FALSE(ready("quarn"));
    EXPECT_TRUE(ready("bystander"));
    // No input: VYK_SESSION_ID; neither: nothing but the cache.
    EXPECT_EQ(cleanup({}, {}, {{"VYK_SESSION_ID", "sess-env"}}).std_err, cleaned("bystander"));
    make_perch({.id = "late", .session_id = kEnded});
    EXPECT_EQ(cleanup({}).std_err, "");
    EXPECT_TRUE(ready("late"));
}

}  // namespace
}  // namespace vyk
