// `plugin-session-start`, the host's SessionStart hook, through the built binary: the environment
// file, the session id moved into the perch record, the reorientation after a clear or compact,
// the auto-pick line, and the session-resume blocks after it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "messaging/spool.h"
#include "support/hook_helpers.h"
#include "support/perch_helpers.h"
#include "sys/file_lock.h"

namespace vyk {
namespace {

using test::kPriorSession;
using test::kSession;
using test::make_perch;

// Printed on a clear or compact for a perch in the Live state, in place of the session-resume
// blocks (compare the source-case test).
const std::string kLiveReorientation =
    "<tessaform-reorientation id=\"quarn\" live=\"true\">\n"
    "Your context was cleared or compacted. You are still the live agent \"quarn\" (Self); your Psyche "
    "(quarn-psyche) holds your memory.\n"
    "Reload it now: $LIVE psyche-download quarn\n"
    "DO NOT run /qel:live -- your session is already active.\n"
    "</tessaform-reorientation>\n";
// Counterpart for a listener perch; it carries no psyche reload step.
const std::string kListenerReorientation =
    "<tessaform-reorientation id=\"quarn\" live=\"false\">\n"
    "Your context was cleared or compacted. Your vyk listener \"quarn\" is still active.\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <vyk_messages> XML (PreToolUse hook). "
    "Bash + --once fallback also supported. Process and reply with $VYK reply.\n"
    "DO NOT run /qel:listen -- your listener is already active.\n"
    "</tessaform-reorientation>\n";

// Every helper here runs plugin-session-start against HookTest's project and host; the env file is
// whatever `env_file()` names.
class SessionStart : public test::HookTest {
protected:
    // `set` holds extra environment variables for this one run, such as VYK_SESSION_ID or
    // VYK_HANDOFF_CHILD.
    RunOutcome start(const std::string& input, std::vector<std::pair<std::string, std::string>> set = {}) {
        return hook({"plugin-session-start"}, input, std::move(set));
    }
    std::string env_lines() const { return test::read_file(env_file()); }
    // These two exports are written by every start, before any session line; LIVE is the
    // executable followed by " live".
    std::string exe_lines() const {
        return "export VYK=\"" + exe() + "\"\nexport LIVE=\"" + exe() + " live\"\n";
    }
    // A perch record written by hand, with a key this version does not know.
    void perch_with_extra_key(const std::string& id, PerchState state, const std::string& session) const {
        make_perch({.id = id, .state = state, .session_id = session, .parent_pid = host()});
        std::string text = test::read_file(info_file(id));
        // Inserting one character before the end puts the key inside the record's closing brace,
        // so it becomes the record's last member; the clear test later looks for it still followed
        // by that brace.
        text.insert(text.size() - 1, ",\"future_key\":[1,{\"x\":\"y\"}]");
        test::write_file(info_file(id), text);
    }
    // Dereferences the read result unchecked, so the record must exist.
    std::string recorded_session(const std::string& id) const { return read_info_file(info_file(id))->session_id; }
    std::vector<SpoolRow> psyche_rows() const {
        // With no spool.db for quarn-psyche, nothing was ever sent, and an empty list lets tests
        // assert that without peek_all running on a missing spool.
        if (!fs::exists(vykery_dir() / "quarn-psyche" / "spool.db")) return {};
        return peek_all("quarn-psyche", vykery_dir()).value();
    }
};

TEST_F(SessionStart, EnvironmentFileGetsTheExecutableAndTheSessionIdExactly) {
    // The file must not exist beforehand, so the first check sees exactly one start's output.
    ASSERT_FALSE(fs::exists(env_file()));
    start(test::HookTest::start_input("startup"));
    EXPECT_EQ(env_lines(), exe_lines() + "export VYK_SESSION_ID=\"" + kSession + "\"\n");
    // A resume appends to the same file.
    start(test::HookTest::start_input("resume"));
    EXPECT_EQ(env_lines(), exe_lines() + "export VYK_SESSION_ID=\"" + kSession + "\"\n" + exe_lines() +
                               "export VYK_SESSION_ID=\"" + kSession + "\"\n");
}

struct InputCase {
    const char* name;
    std::string input;
    // True when `export VYK_SESSION_ID="s-1"` must follow the executable lines.
    bool session_line;
};
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }
class SessionStartInputs : public SessionStart, public ::testing::WithParamInterface<InputCase> {};
TEST_P(SessionStartInputs, OnlyAReadableNonEmptySessionIdIsWritten) {
    start(GetParam().input);
    EXPECT_EQ(env_lines(), exe_lines() + (GetParam().session_line ? "export VYK_SESSION_ID=\"s-1\"\n" : ""));
}
// No session line for non-JSON input, an empty object or input, an empty or numeric id, a repeated
// session_id key, or invalid UTF-8 anywhere in the object; a repeated unknown key still allows it.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SessionStartInputs,
    ::testing::Values(InputCase{"not_json", "not json\n", false}, InputCase{"empty_object", "{}\n", false},
                      InputCase{"empty_input", "", false},
                      InputCase{"empty_id", "{\"session_id\":\"\",\"source\":\"startup\"}\n", false},
                      InputCase{"number_id", "{\"session_id\":5,\"source\":\"startup\"}\n", false},
                      InputCase{"id_twice", "{\"session_id\":\"s-1\",\"session_id\":\"s-1\"}\n", false},
                      InputCase{"bad_utf8", "{\"session_id\":\"s-1\",\"cwd\":\"\xFF\"}\n", false},
                      InputCase{"unknown_key_twice", "{\"session_id\":\"s-1\",\"prompt_id\":\"a\",\"prompt_id\":\"b\"}\n", true},
                      InputCase{"plain", "{\"session_id\":\"s-1\",\"source\":\"startup\"}\n", true}));

TEST_F(SessionStart, SessionIdCannotRunAsCodeWhenTheFileIsSourced) {
    // The id holds double quotes, a command substitution, backticks and a trailing backslash, so
    // any quoting slip in the env file would run a command or break the string.
    const std::string id = "\"$(touch X)\"`touch Y`\\";
    start(dump_compact(Json{{"session_id", id}, {"source", "startup"}}) + "\n");
    RunOptions o;
    o.cwd = tmp().string();
    o.stdin_bytes = std::string();
    // bash takes the env file path as $0, sources it and prints the variable with no trailing
    // newline, so the output must equal the id exactly.
    auto r = run_process({"bash", "-c", "source \"$0\" && printf %s \"$VYK_SESSION_ID\"", env_file().string()}, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->std_err;
    EXPECT_EQ(r->std_out, id);
    // The marker files are checked in tmp, the working directory of the sourcing shell, and in the
    // project, the hook's own directory.
    EXPECT_FALSE(fs::exists(tmp() / "X"));
    EXPECT_FALSE(fs::exists(tmp() / "Y"));
    EXPECT_FALSE(fs::exists(project() / "X"));
}

// A clear of a live agent replaces the recorded session id while keeping unknown keys, and queues
// one message from quarn to quarn-psyche.
TEST_F(SessionStart, ClearOfALiveAgentReorientsAndAsksItsPsycheForAnEchoCommune) {
    perch_with_extra_key("quarn", PerchState::Live, kPriorSession);
    auto r = start(test::HookTest::start_input("clear"));
    EXPECT_EQ(r.std_out, kLiveReorientation);
    EXPECT_EQ(r.std_err, "");
    // The new session id is stored, every other key kept.
    EXPECT_EQ(recorded_session("quarn"), kSession);
    EXPECT_NE(test::read_file(info_file("quarn")).find(",\"future_key\":[1,{\"x\":\"y\"}]}"), std::string::npos);
    const auto rows = psyche_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "quarn");
    EXPECT_EQ(rows[0].body, std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + kPriorSession +
                                " forward_to_self=true source=clear");
    // The row also counts as pending and non-deferred, so the psyche's poll picks it up at once.
    EXPECT_EQ(peek_all("quarn-psyche", vykery_dir())->size(), 1u);
    EXPECT_EQ(pending_count_non_deferred("quarn-psyche", vykery_dir()).value(), 1);
    // No .session-cache is created under the vykery directory by this path.
    EXPECT_FALSE(fs::exists(vykery_dir() / ".session-cache"));
}

TEST_F(SessionStart, MalformedPriorIdIsReportedAndNotSent) {
    // "prior-uuid" is rejected as a prior session id; the fixture's kPriorSession is accepted.
    perch_with_extra_key("quarn", PerchState::Live, "prior-uuid");
    auto r = start(test::HookTest::start_input("compact"));
    EXPECT_EQ(r.std_out, kLiveReorientation);
    EXPECT_EQ(r.std_err, "[FIRE-EC] malformed prior_session, skipping\n");
    EXPECT_TRUE(psyche_rows().empty());
    // The new session id is stored even though the message was not sent.
    EXPECT_EQ(recorded_session("quarn"), kSession);
}

TEST_F(SessionStart, StaleSessionVariableDoesNotUndoTheNewSessionId) {
    perch_with_extra_key("quarn", PerchState::Live, kPriorSession);
    // A VYK_SESSION_ID left in the environment from an earlier session does not replace the
    // input's session id in the record.
    auto r = start(test::HookTest::start_input("clear"), {{"VYK_SESSION_ID", "stale-session"}});
    EXPECT_EQ(r.std_out, kLiveReorientation);
    EXPECT_EQ(recorded_session("quarn"), kSession);
    ASSERT_EQ(psyche_rows().size(), 1u);
}

TEST_F(SessionStart, ListenerPerchGetsTheListenerReorientationOnly) {
    make_perch({.id = "quarn", .session_id = kPriorSession, .parent_pid = host()});
    auto r = start(test::HookTest::start_input("clear"));
    EXPECT_EQ(r.std_out, kListenerReorientation);
    EXPECT_EQ(r.std_err, "");
    EXPECT_TRUE(psyche_rows().empty());

    // The perch that VYK_SESSION_ID names comes before the host's.
    make_perch({.id = "named", .session_id = "sess-named"});
    r = start(test::HookTest::start_input("compact"), {{"VYK_SESSION_ID", "sess-named"}});
    EXPECT_TRUE(r.std_out.starts_with("<tessaform-reorientation id=\"named\" live=\"false\">\n")) << r.std_out;
    // Its record keeps sess-named; the input's session id is not written into it.
    EXPECT_EQ(recorded_session("named"), "sess-named");
}

// The record's lock cannot be had (a directory where its lock file goes, or a holder that keeps
// it): the hook answers as ever, exits 0, says nothing, and leaves the record for a later start.
struct RecordLockCase {
    const char* name;
    // The path is either blocked by a directory or locked by this test process.
    bool directory;  // else held by this test
};
void PrintTo(const RecordLockCase& c, std::ostream* os) { *os << c.name; }
class SessionStartLockedOut : public SessionStart, public ::testing::WithParamInterface<RecordLockCase> {};

TEST_P(SessionStartLockedOut, SkipsTheRecordsRewriteAndNeverFailsTheHost) {
    make_perch({.id = "quarn", .session_id = kPriorSession, .parent_pid = host()});
    // The record's lock file is the record path with ".lock" appended.
    const fs::path lock = info_file("quarn").string() + ".lock";
    // Kept in an optional so the lock is taken only in the held case and dropped by `reset` below.
    std::optional<Result<FileLock>> held;
    if (GetParam().directory) {
        fs::create_directory(lock);
    } else {
        held.emplace(FileLock::at(lock));
        // The test's own lock must succeed; otherwise the case proves nothing about the hook being
        // locked out.
        ASSERT_TRUE(*held) << held->error();
    }
    // Snapshot taken before the run, so byte equality afterwards shows the hook did not rewrite
    // the record.
    const std::string record = test::read_file(info_file("quarn"));
    auto r = start(test::HookTest::start_input("clear"));  // exit 0, checked by `hook`
    EXPECT_EQ(r.std_out, kListenerReorientation);
    EXPECT_EQ(r.std_err, "");
    EXPECT_EQ(test::read_file(info_file("quarn")), record);

    // With the obstacle gone, the next clear must store the new session id, so the skip left
    // nothing behind that blocks a later start.
    if (GetParam().directory) fs::remove(lock);
    held.reset();
    r = start(test::HookTest::start_input("clear"));
    EXPECT_EQ(recorded_session("quarn"), kSession);
}

// Test names come from each case's `name`.
INSTANTIATE_TEST_SUITE_P(Cases, SessionStartLockedOut,
                         ::testing::Values(RecordLockCase{"a_directory_at_the_lock_file", true},
                                           RecordLockCase{"held_by_another_process", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionStart, SourceIsCaseSensitiveAndAnOfflinePerchIsNotTouched) {
    make_perch({.id = "quarn", .session_id = kPriorSession, .parent_pid = host()});
    // "Clear" does not count as a clear, so the session-resume block is printed instead of a
    // reorientation. The session id is still recorded.
    auto r = start(test::HookTest::start_input("Clear"));
    EXPECT_EQ(r.std_out.find("tessaform-reorientation"), std::string::npos);
    EXPECT_TRUE(r.std_out.starts_with("<vyk-active-perch id=\"quarn\" live=\"false\">\n")) << r.std_out;
    EXPECT_EQ(recorded_session("quarn"), kSession);

    fs::remove_all(vykery_dir() / "quarn");
    // An offline perch gets no reorientation and keeps its prior session id.
    make_perch({.id = "quarn", .online = false, .session_id = kPriorSession, .parent_pid = host()});
    r = start(test::HookTest::start_input("clear"));
    EXPECT_EQ(r.std_out.find("tessaform-reorientation"), std::string::npos);
    EXPECT_EQ(recorded_session("quarn"), kPriorSession);
}

// The entire stdout: one JSON line whose additionalContext holds the auto-pick block, with the
// inner JSON `{"kind":"auto","id":"quarn"}` escaped twice.
const std::string kAutoPickQuarn =
    "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":\"<qel-live-auto-pick>\\n"
    "{\\\"kind\\\":\\\"auto\\\",\\\"id\\\":\\\"quarn\\\"}\\n</qel-live-auto-pick>\"}}\n";

TEST_F(SessionStart, FreshUserStartGetsTheAutoPickLine) {
    // The agent list names quarn as the only id to pick.
    test::write_file(project() / ".claude" / "LIVE_AGENT_IDS.json",
                     R"({"version":2,"ids":[{"id":"quarn","last_active":"2026-01-01T00:00:00Z"}],"last_used":""})");
    // Nothing else in the environment or on disk that is not this session's own counts.
    make_perch({.id = "elsewhere", .parent_pid = 2147483600u});
    // A psyche perch and an offline perch of this host, and a perch of another host, do not block
    // the auto-pick.
    make_perch({.id = "mine-psyche", .state = PerchState::Psyche, .parent_pid = host()});
    make_perch({.id = "mine-old", .online = false, .parent_pid = host()});
    // CLAUDE_PLUGIN_ROOT and LOCALAPPDATA point into tmp, and VYK_SESSION_ID is emptied, so
    // nothing outside this test's files reaches the hook.
    auto r = start(test::HookTest::start_input("startup"),
                   {{"CLAUDE_PLUGIN_ROOT", tmp().string()}, {"VYK_SESSION_ID", ""}, {"LOCALAPPDATA", tmp().string()}});
    EXPECT_EQ(r.std_out, kAutoPickQuarn);
    EXPECT_EQ(r.std_err, "");
}

struct GateCase {
    const char* name;
    // Empty means the source key is left out of the input entirely.
    std::string source;
    std::vector<std::pair<std::string, std::string>> set;
    // Adds `agent_type` "psyche" to the input.
    bool agent = false;
    // Creates a perch of this host whose pid is dead.
    bool own_perch = false;
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }
class AutoPickRejects : public SessionStart, public ::testing::WithParamInterface<GateCase> {};
TEST_P(AutoPickRejects, SilentlyOnBothStreams) {
    const auto& c = GetParam();
    // Its process gone: a perch that blocks the auto-pick but that session-resume does not show.
    if (c.own_perch) make_perch({.id = "quarn", .parent_pid = host(), .pid = test::kDeadPid});
    Json in{{"session_id", kSession}, {"hook_event_name", "SessionStart"}};
    if (!c.source.empty()) in["source"] = c.source;
    if (c.agent) in["agent_type"] = "psyche";
    auto r = start(dump_compact(in) + "\n", c.set);
    EXPECT_EQ(r.std_out, "");
    EXPECT_EQ(r.std_err, "");
}
// Each case must give empty stdout and stderr: any source but exactly "startup", a missing source,
// an agent type, a handoff child (even with an empty value), the trampoline, echo-commune,
// skip-resume or team variables, or an own perch.
INSTANTIATE_TEST_SUITE_P(
    Gates, AutoPickRejects,
    ::testing::Values(GateCase{"clear", "clear", {}}, GateCase{"compact", "compact", {}}, GateCase{"resume", "resume", {}},
                      GateCase{"upper_case", "STARTUP", {}}, GateCase{"no_source", "", {}},
                      GateCase{"agent", "startup", {}, true},
                      GateCase{"agent_in_handoff", "startup", {{"VYK_HANDOFF_CHILD", "1"}}, true},
                      GateCase{"handoff_child_empty", "startup", {{"VYK_HANDOFF_CHILD", ""}}},
                      GateCase{"trampoline", "startup", {{"QEL_TRAMPOLINE_GUARD", "1"}}},
                      GateCase{"echo_commune", "startup", {{"VYK_ECHO_COMMUNE", "1"}}},
                      GateCase{"skip_resume", "startup", {{"VYK_SKIP_RESUME", ""}}},
                      GateCase{"team", "startup", {{"CLAUDE_CODE_TEAM_NAME", "crew"}}},
                      GateCase{"own_perch", "startup", {}, false, true},
                      GateCase{"own_perch_echo", "startup", {{"VYK_ECHO_COMMUNE", "1"}}, false, true}));

TEST_F(SessionStart, AutoPickAndResumeBlocksShareOneJsonValue) {
    test::write_file(project() / ".claude" / "LIVE_AGENT_IDS.json",
                     R"({"version":2,"ids":[{"id":"quarn","last_active":"2026-01-01T00:00:00Z"}],"last_used":""})");
    make_perch({.id = "shared"});  // no parent recorded: shown to every host, yet no perch of this one
    auto r = start(test::HookTest::start_input("startup"));
    // The only newline is the final one, so everything is a single JSON line.
    ASSERT_EQ(r.std_out.find('\n'), r.std_out.size() - 1) << r.std_out;
    auto j = parse_json_strict(r.std_out);
    ASSERT_TRUE(j) << r.std_out;
    const std::string context = (*j)["hookSpecificOutput"]["additionalContext"];
    // The auto-pick block comes first, then the resume block, all inside one additionalContext
    // string.
    EXPECT_TRUE(context.starts_with("<qel-live-auto-pick>\n{\"kind\":\"auto\",\"id\":\"quarn\"}\n</qel-live-auto-pick>\n"
                                    "<vyk-active-perch id=\"shared\" live=\"false\">\n"))
        << context;
    EXPECT_TRUE(context.ends_with("</vyk-active-perch>\n"));
}

// Even with a perch attached to the host, the subagent hooks print nothing on either stream.
TEST_F(SessionStart, SubagentHooksTakeTheirInputAndPrintNothing) {
    make_perch({.id = "quarn", .parent_pid = host()});
    const std::string in = R"({"session_id":"s","prompt_id":"p","agent_id":"a4d161e4c0f61a577",)"
                           R"("agent_type":"general-purpose","hook_event_name":"SubagentStart"})" "\n";
    // Both hooks get the same SubagentStart input, and each must read it and stay silent.
    for (const char* sub : {"hook-subagent-start", "hook-subagent-stop"}) {
        auto r = hook({sub}, in);
        EXPECT_EQ(r.std_out, "") << sub;
        EXPECT_EQ(r.std_err, "") << sub;
    }
}

}  // namespace
}  // namespace vyk
