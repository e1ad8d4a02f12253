// The wrapper's control arms and orphan path end to end: the real `_psyche-wrapper` with the real
// `_echo-commune`, the fake host first on PATH, and a Self whose record names a `sleep` this test
// started as its process, a UUID session with a transcript, and the project as its directory.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "messaging/deliver.h"
#include "messaging/event.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/live_e2e.h"
#include "support/perch_helpers.h"
#include "wrapper/control.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;
// The session Self's record names, and the transcript's file name; it is a UUID because a
// `prior_session` that is not one fails to parse as a request (see the malformed case).
constexpr const char* kEchoUuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// A single user turn, written below as the whole transcript, so the named session has a transcript
// with content.
const std::string kTurn = R"({"type":"user","timestamp":"2024-04-20T08:00:10Z","message":{"content":"hello"}})";

class EchoWrapperE2E : public test::LiveE2E {
protected:
    // The sleep is started before anything else so that its pid can be written into Self's record;
    // the orphan tests later kill it.
    EchoWrapperE2E() : sleep_({"/bin/sleep", "600"}) {
        const auto pid = static_cast<uint32_t>(sleep_.pid());
        // Self's record: Live, with the UUID session and the project as cwd, and the sleep's pid
        // as both `parent_pid` and `pid`.
        test::make_perch({.id = "quarn", .state = PerchState::Live, .session_id = kEchoUuid, .parent_pid = pid,
                          .cwd = proj().string(), .pid = pid});
        // The psyche's record; its id is the sender expected on every `echo_commune` row checked
        // below.
        test::make_perch({.id = "quarn-psyche", .state = PerchState::Psyche});
        // The path is the host's place for this project's sessions: cfg/projects, then the encoded
        // project path, then `<session>.jsonl`.
        test::write_file(tmp() / "cfg" / "projects" / encode_project_path(proj()) / (std::string(kEchoUuid) + ".jsonl"),
                         kTurn + "\n");
        // drop() calls fs::canonical on this folder, which throws when the folder is absent, so
        // the folder has to exist before any drop path is built.
        fs::create_directories(proj() / ".claude");
    }
    // A wrapper still running at teardown gets SIGTERM and up to 15 seconds to exit; `wait(0ms)`
    // only polls, and it is true once the wrapper has exited.
    ~EchoWrapperE2E() override {
        if (wrapper_ && !wrapper_->wait(0ms)) {
            wrapper_->signal(SIGTERM);
            wrapper_->wait(15s);
        }
    }
    void start() {
        // Runs the real wrapper for Self `quarn`, and fails with the wrapper log when no start is
        // seen.
        wrapper_.emplace(test::vyk_argv({"_psyche-wrapper", "quarn", "3", "1", "quarn-psyche-1-00-00"}));
        ASSERT_TRUE(wait_started("quarn")) << log();
    }
    test::Child& wrapper() { return *wrapper_; }
    // The wrapper's own log, in the psyche folder of `quarn`; failures print it.
    std::string log() const { return test::read_file(psyche("quarn") / "wrapper.log"); }
    // Matches a whole line exactly, from a fresh read, unlike at() and seen(), which match a
    // line's start.
    bool has(const std::string& line) const {
        const auto l = log_lines("quarn");
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    // Rereads the log on each poll, for up to 30 seconds.
    bool wait_line(const std::string& line) const { return test::wait_for([&] { return has(line); }, 30s); }
    // Index of the first log line beginning with `head`, the line count when there is none.
    size_t at(const std::string& head) const {
        const auto l = log_lines("quarn");
        return std::find_if(l.begin(), l.end(), [&](const auto& x) { return x.starts_with(head); }) - l.begin();
    }
    // Whether a log line begins with `head`, from one read of the log (the wrapper keeps writing).
    bool seen(const std::string& head) const {
        const auto l = log_lines("quarn");
        return std::any_of(l.begin(), l.end(), [&](const auto& x) { return x.starts_with(head); });
    }
    // The first resume call of the fake host whose stdin begins with `head`, as its whole logged
    // record, so callers can look inside `stdin`.
    std::optional<json> resume_of(const std::string& head) const {
        for (const auto& c : calls("resume"))
            if (c["stdin"].get<std::string>().starts_with(head)) return c;
        return std::nullopt;
    }
    // Sent from `quarn` to `quarn-psyche`, so the wrapper sees it as Self's own message.
    void send(const std::string& body) const { deliver_body("quarn-psyche", "quarn", body); }
    // For example, kind `commune` gives `<canonical project>/.claude/quarn-commune.md`; log lines
    // below are compared with this exact string, so the path must be canonical.
    fs::path drop(const std::string& kind) const {
        return fs::canonical(proj() / ".claude") / ("quarn-" + kind + ".md");
    }

    test::Child sleep_;

private:
    // Empty until start(), so the destructor skips tests that never started a wrapper.
    std::optional<test::Child> wrapper_;
};

TEST_F(EchoWrapperE2E, ForcedRequestBriefsThePsycheAndSelf) {
    start();
    // A well-formed request: the prefix, Self's session id, then `forward_to_self` and `source`.
    send(std::string(FIRE_ECHO_COMMUNE_NOW_PREFIX) + kEchoUuid + " forward_to_self=true source=clear");
    // The brief reaching the psyche's session as an `echo_commune` event is the last visible step,
    // so the order checks wait for it.
    ASSERT_TRUE(test::wait_for([&] { return resume_of("<EVENT type=\"echo_commune\"").has_value(); }, 30s)) << log();
    // Received before dispatching, and dispatching (with the parsed fields echoed) before spawning
    // `_echo-commune --force`.
    EXPECT_LT(at("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message"),
              at(std::string("[FIRE-EC] dispatching: prior_session=") + kEchoUuid + " forward_to_self=true source=clear"));
    EXPECT_LT(at("[FIRE-EC] dispatching: "),
              at(std::string("[FIRE-EC] spawning _echo-commune --force prior_session=") + kEchoUuid +
                 " forward_to_self=true source=clear"));
    // at() returns the line count for a head that never came, so the EXPECT_LT above would pass
    // without a spawning line; this checks that the line is there.
    EXPECT_TRUE(seen("[FIRE-EC] spawning"));
    // One echo run of the host, and the request itself is never resumed into the session as a
    // plain message.
    EXPECT_EQ(calls("echo").size(), 1u);
    EXPECT_FALSE(resume_of("<EVENT type=\"msg\" from=\"quarn\">FIRE_ECHO_COMMUNE_NOW"));
    // `forward_to_self=true`: exactly one row spooled to Self, from the psyche, carrying the same
    // `echo_commune` brief.
    const auto self_rows = spooled("quarn");
    ASSERT_EQ(self_rows.size(), 1u);
    EXPECT_EQ(self_rows[0].from_id, "quarn-psyche");
    EXPECT_TRUE(self_rows[0].body.starts_with("<EVENT type=\"echo_commune\" from=\"quarn-psyche\""));
}

TEST_F(EchoWrapperE2E, MalformedRequestIsResumedLikeAMessage) {
    start();
    const std::string body = "FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true source=clear";
    send(body);
    // The envelope the request falls back to; both the resume check and the logged `body_len` are
    // measured on it.
    const std::string line = "<EVENT type=\"msg\" from=\"quarn\">" + body + "</EVENT>";
    ASSERT_TRUE(test::wait_for([&] { return resume_of(line).has_value(); }, 30s)) << log();
    EXPECT_TRUE(has("[FIRE-EC] payload parse failed (body_len=" + std::to_string(line.size() + 1) +  // its line end
                    "); falling through to MSG dispatch"));
    // A failed parse starts no echo run.
    EXPECT_TRUE(calls("echo").empty());
}

// One delivery that looks like a request; `name` labels the case, `from` is the sender and `body`
// is sent as is.
struct NotARequestCase {
    const char* name;
    const char* from;
    std::string body;
};
// Makes gtest print the case's name rather than its bytes.
void PrintTo(const NotARequestCase& c, std::ostream* os) { *os << c.name; }
class EchoWrapperNotARequest : public EchoWrapperE2E, public ::testing::WithParamInterface<NotARequestCase> {};

// Only Self's own request fires: a quote of it, or another sender's copy, reaches the psyche's host
// session as the message it is, and starts no host run over a transcript the sender named.
TEST_P(EchoWrapperNotARequest, ReachesTheSessionAndFiresNothing) {
    start();
    deliver_body("quarn-psyche", GetParam().from, GetParam().body);
    // The expected envelope escapes the body with event_body_escape, so quoted text compares as
    // the session receives it.
    const std::string line =
        std::string("<EVENT type=\"msg\" from=\"") + GetParam().from + "\">" + event_body_escape(GetParam().body) + "</EVENT>";
    ASSERT_TRUE(test::wait_for([&] { return resume_of(line).has_value(); }, 30s)) << log();
    // No dispatch line and no echo run: the sender's message starts nothing.
    EXPECT_FALSE(seen("[FIRE-EC] dispatching")) << log();
    EXPECT_TRUE(calls("echo").empty());
}

// A well-formed request; the cases vary only the sender and the text around it.
const std::string kRequest = std::string(FIRE_ECHO_COMMUNE_NOW_PREFIX) + kEchoUuid + " forward_to_self=false source=compact";
INSTANTIATE_TEST_SUITE_P(
    Cases, EchoWrapperNotARequest,
    ::testing::Values(NotARequestCase{"quoted_by_another", "alice", "the hook logged " + kRequest + " and then it stopped"},
                      NotARequestCase{"whole_from_another", "alice", kRequest},
                      NotARequestCase{"self_with_more", "quarn", kRequest + " and then it stopped"}),
    test::CaseName{});

TEST_F(EchoWrapperE2E, CommuneDropIsConsumedOnceTaken) {
    // Two lines, so the check below sees the newline carried as `<br>` in the event.
    test::write_file(drop("commune"), "hello\nworld");
    start();
    send(compose_file_drop_event("commune", drop("commune").string(), "quarn"));
    ASSERT_TRUE(test::wait_for([&] { return resume_of("<EVENT type=\"commune\" timestamp=\"").has_value(); }, 30s))
        << log();
    EXPECT_NE((*resume_of("<EVENT type=\"commune\""))["stdin"].get<std::string>().find(">hello<br>world</EVENT>"),
              std::string::npos);
    // `(deleted)` is logged only after the host took the resume; the file is then gone.
    ASSERT_TRUE(wait_line("[FILE-DROP] consumed kind=commune path=" + drop("commune").string() + " (deleted)")) << log();
    EXPECT_FALSE(fs::exists(drop("commune")));
}

TEST_F(EchoWrapperE2E, CommuneDropNotTakenIsRetained) {
    test::write_file(drop("commune"), "hello");
    // Every resume of the fake host now exits 1, so the commune is not taken.
    script("resume.rc", "1");
    start();
    send(compose_file_drop_event("commune", drop("commune").string(), "quarn"));
    // The drop is kept with the resume's exit code for a later retry, and its content is
    // untouched.
    ASSERT_TRUE(wait_line("[FILE-DROP] retained kind=commune path=" + drop("commune").string() +
                          " exit=1 (will retry on next consume)"))
        << log();
    EXPECT_EQ(test::read_file(drop("commune")), "hello");
}

TEST_F(EchoWrapperE2E, SignoffDropRunsTheFinalSessionAndEndsTheWrapper) {
    test::write_file(drop("signoff"), "bye");
    start();
    send(compose_file_drop_event("signoff", drop("signoff").string(), "quarn"));
    // A signoff drop ends the wrapper by itself, with exit 0, without any signal from the test.
    EXPECT_EQ(wrapper().wait(30s), 0) << log();
    const auto final = resume_of("<EVENT type=\"init_signoff\"");
    ASSERT_TRUE(final);
    // The final session carries the drop's text after `FINAL COMMUNE:`.
    EXPECT_NE((*final)["stdin"].get<std::string>().find("FINAL COMMUNE:<br>bye</EVENT>"), std::string::npos);
    EXPECT_TRUE(has("file_drop signoff teardown — breaking inner-poll loop"));
    // The signoff file is removed once the final session has run.
    EXPECT_FALSE(fs::exists(drop("signoff")));
}

// With or without a deferred signoff row in the psyche's spool, which no inner poll delivers.
class OrphanPath : public EchoWrapperE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(OrphanPath, SelfGoneFiresTheLastCommuneThenSignsThePsycheOff) {
    const bool deferred = GetParam();
    start();
    // Spooled once the wrapper runs: a signoff older than the wrapper is stale, and its start
    // discards it (older by the second, so a row spooled just before could go either way).
    if (deferred) {
        ASSERT_TRUE(spool_message_deferred(
            "quarn-psyche", "quarn", R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)",
            vykery_dir()));
    }
    sleep_.signal(SIGKILL);  // Self's host process, started by this test
    // Killing Self's process alone must bring the wrapper to a clean exit.
    EXPECT_EQ(wrapper().wait(60s), 0) << log();
    // The orphan path in log order: the last commune is spawned and exits, then Self is seen gone,
    // then confirmed gone after the grace, and then the loop is broken.
    const std::vector<std::string> heads{"[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)",
                                         "[ECHO-FIRE] orphan-path: exit=0 stdout_bytes=",
                                         "Self parent session is gone (orphan detected via parent_pid)",
                                         "Self parent confirmed gone after grace period, delivering INIT_SIGNOFF",
                                         "orphan confirmed, breaking inner-poll loop"};
    // Checks each pair of neighbouring heads in turn; the last head is checked for presence on its
    // own, since a missing one would still compare as greatest.
    for (size_t i = 0; i + 1 < heads.size(); ++i) EXPECT_LT(at(heads[i]), at(heads[i + 1])) << heads[i] << "\n" << log();
    EXPECT_TRUE(seen(heads.back())) << log();
    // A deferred signoff in the spool must not be taken as one already pending.
    EXPECT_FALSE(seen("orphan check: signoff pending")) << log();
    auto rows = spooled("quarn-psyche");
    // The deferred row stays first and marked deferred; it is dropped before the two new rows are
    // counted.
    if (deferred) {
        ASSERT_FALSE(rows.empty());
        EXPECT_TRUE(rows[0].deferred);
        rows.erase(rows.begin());
    }
    // The last commune's brief, then the signoff, both in the psyche's spool.
    ASSERT_EQ(rows.size(), 2u) << log();
    EXPECT_TRUE(rows[0].body.starts_with("<EVENT type=\"echo_commune\" from=\"quarn-psyche\""));
    EXPECT_TRUE(is_init_signoff_envelope(rows[1].body));
    // Self, being gone, is sent nothing.
    EXPECT_TRUE(spooled("quarn").empty());
    const auto echo = calls("echo");
    ASSERT_EQ(echo.size(), 1u);
}

// Names the two instances after whether a deferred signoff row was spooled.
INSTANTIATE_TEST_SUITE_P(Spool, OrphanPath, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "with_a_deferred_signoff" : "plain"; });

TEST_F(EchoWrapperE2E, SelfBackDuringTheGraceSendsNoSignoff) {
    start();
    // Without Self's ready file the wrapper takes Self's parent session as gone and starts the
    // grace.
    fs::remove(ready_file("quarn"));
    ASSERT_TRUE(test::wait_for([&] { return seen("Self parent session is gone"); }, 30s))
        << log();
    // Restoring the file inside the grace must make the wrapper recover.
    test::write_file(ready_file("quarn"), "");
    ASSERT_TRUE(wait_line("Self parent recovered during grace period, continuing normally")) << log();
    // The wrapper keeps running, and no signoff is spooled to the psyche.
    EXPECT_FALSE(wrapper().wait(0ms));
    for (const auto& row : spooled("quarn-psyche")) EXPECT_FALSE(is_init_signoff_envelope(row.body)) << row.body;
}

}  // namespace
}  // namespace vyk
