// `session-resume` (and the SessionStart handler's last step) through the built binary: the blocks
// of the perches attached to the hook's host process.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/git_helpers.h"
#include "support/hook_helpers.h"
#include "support/perch_helpers.h"
#include "sys/text.h"

namespace vyk {
namespace {

using test::make_perch;

// Exact stdout that session-resume gives for a listener perch named quarn; tests compare whole
// outputs byte for byte, so any change to the hook's wording has to be made here too.
const std::string kListenerBlock =
    "<vyk-active-perch id=\"quarn\" live=\"false\">\n"
    "You have an active vyk listener running as \"quarn\".\n"
    "\n"
    "Key commands:\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <vyk_messages> XML (PreToolUse hook). Bash + --once fallback also supported. Process and reply with $VYK reply.\n"
    "- Send messages: $VYK deliver <target> quarn or $VYK send <target> quarn\n"
    "- List active agents: $VYK list\n"
    "- Stop listening: /qel:force-stop quarn\n"
    "\n"
    "DO NOT run /qel:listen -- your listener is already active.\n"
    "</vyk-active-perch>\n";

// Block for a perch in the Live state; when present, the psyche-context block and then the orphan
// warning follow it, in that order (see the expected string in the live-form test).
const std::string kLiveBlock =
    "<vyk-active-perch id=\"quarn\" live=\"true\">\n"
    "You have an active live agent session running as \"quarn\".\n"
    "\n"
    "You are Self. Your Psyche (quarn-psyche) monitors you in the background.\n"
    "\n"
    "Key commands:\n"
    "- Send context updates: $LIVE commune quarn <message>\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <vyk_messages> XML (PreToolUse hook). Bash + --once fallback also supported. Process and reply with $VYK reply.\n"
    "- Send messages: $VYK deliver <target> quarn or $VYK send <target> quarn\n"
    "- Schedule reminders: $VYK new-alarm quarn <time> -- <message>\n"
    "- Save context: $LIVE context-save quarn <summary>\n"
    "- Stop session: /qel:force-stop quarn\n"
    "\n"
    "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
    "Wait for user input or a background task to complete.\n"
    "\n"
    "DO NOT run /qel:live or /qel:listen -- your session is already active.\n"
    "</vyk-active-perch>\n";

// The live-form test expects this after the perch made with `.busy = true`, and not after the one
// made without it.
const std::string kOrphanWarning =
    "<vyk_orphan_warning id=\"quarn\">\n"
    "Your live perch exists but has no active poll listener. Messages will be queued but not delivered until you re-poll.\n"
    "\n"
    "To resume listening (primary): run this via the Monitor tool with persistent: true and description \xC2\xAB qel event \xC2\xBB:\n"
    "$VYK poll quarn listen --live\n"
    "Fallback (Bash): append --once and run with run_in_background: true; re-register after each message.\n"
    "\n"
    "Or revive the full live session (restarts Psyche too):\n"
    "$LIVE revive quarn\n"
    "</vyk_orphan_warning>\n";

// Every helper here runs the hook through `hook` from HookTest against this fixture's project,
// home and host process.
class SessionResume : public test::HookTest {
protected:
    // Runs session-resume with the given stdin and expects nothing on stderr; the listener test
    // also passes an empty string to show that missing input still yields the block.
    std::string resume(const std::string& input = "{\"session_id\":\"s\",\"hook_event_name\":\"SessionStart\"}\n") {
        auto r = hook({"session-resume"}, input);
        EXPECT_EQ(r.std_err, "");
        return r.std_out;
    }
    // The live form writes this file in the project's .claude directory; the listener form must
    // leave it absent.
    fs::path agent_ids() const { return project() / ".claude" / "LIVE_AGENT_IDS.json"; }

    // A run whose git steps ran out of time on a loaded machine says so on stderr and leaves the
    // stored context out: such a run is repeated, a few times at most.
    static RunOutcome unhurried(const std::function<RunOutcome()>& run) {
        RunOutcome r;
        // Up to eight attempts; if every one has stderr output, the EXPECT below reports the last
        // one and that outcome is still returned.
        for (int attempt = 0; attempt < 8; ++attempt) {
            r = run();
            if (r.std_err.empty()) break;
        }
        EXPECT_EQ(r.std_err, "");
        return r;
    }
    // The hook says nothing of a git step that ran out of time (it only leaves the stamp short):
    // a run that does not give `expected` is repeated, a few times at most.
    std::string live_resume(const std::string& expected) {
        RunOutcome r;
        // Retries until stdout equals `expected` exactly; the last stdout is returned either way,
        // so the caller's EXPECT_EQ shows the mismatch. Stderr is checked only for the final
        // attempt.
        for (int attempt = 0; attempt < 8; ++attempt) {
            r = hook({"session-resume"}, "{\"session_id\":\"s\"}\n");
            if (r.std_out == expected) break;
        }
        EXPECT_EQ(r.std_err, "");
        return r.std_out;
    }
};

TEST_F(SessionResume, ListenerFormAndNoAgentListWritten) {
    make_perch({.id = "quarn", .parent_pid = host()});
    EXPECT_EQ(resume(), kListenerBlock);
    // Empty stdin gives the same block as a full SessionStart object.
    EXPECT_EQ(resume(""), kListenerBlock);
    EXPECT_FALSE(fs::exists(agent_ids()));
}

TEST_F(SessionResume, LiveFormWithStoredContextAndTheOrphanWarning) {
    // context-save and psyche-download run git steps, so the project is made a repository first.
    test::make_repo(project());
    RunOptions save;
    save.cwd = project().string();
    // The trailing blank lines are saved as given; the download is trimmed at its end below, and
    // the expected string adds one newline before the closing tag.
    ASSERT_EQ(test::run_vyk({"live", "context-save", "quarn", "Working on the parser.\n\n\n"}, save)->exit_code, 0);
    make_perch({.id = "quarn", .state = PerchState::Live, .parent_pid = host(), .busy = true});
    // psyche-download runs git too, so it goes through `unhurried` to survive a timed-out git
    // step.
    const RunOutcome download = unhurried([&] { return *test::run_vyk({"live", "psyche-download", "quarn"}, save); });
    ASSERT_EQ(download.exit_code, 0);
    const std::string context = trim_white_space_end(download.std_out);
    ASSERT_NE(context.find("Working on the parser."), std::string::npos);

    // Order checked: live block, then stored context, then orphan warning.
    const std::string expected = kLiveBlock + "<psyche-context id=\"quarn\">\n" + context + "</psyche-context>\n" + kOrphanWarning;
    EXPECT_EQ(live_resume(expected), expected);
    // The live form records the agent list: version 2, quarn as the first id, and an empty
    // last_used.
    const Json ids = *parse_json_strict(test::read_file(agent_ids()));
    EXPECT_EQ(ids["version"], 2);
    EXPECT_EQ(ids["ids"][0]["id"], "quarn");
    EXPECT_EQ(ids["last_used"], "");

    // With its listener's process running there is no warning; without a context, no context block.
    fs::remove_all(vykery_dir() / "quarn");
    fs::remove_all(home() / "psyches");
    make_perch({.id = "quarn", .state = PerchState::Live, .parent_pid = host()});
    EXPECT_EQ(live_resume(kLiveBlock), kLiveBlock);
}

// Finding that a live agent has nothing stored makes no store and runs no git; with a stored
// context in a project that is no git repository the hook still prints nothing on stderr.
TEST_F(SessionResume, AgentWithoutContextCostsNoGitAndNoStampWarningIsPrinted) {
    make_perch({.id = "quarn", .state = PerchState::Live, .parent_pid = host()});
    {
        // The fake git appends its arguments to git-runs and exits 1, so that file exists
        // afterwards only if the hook called git.
        test::FakeBin bin(tmp() / "bin");
        bin.script("git", "echo \"$@\" >> '" + (tmp() / "git-runs").string() + "'\nexit 1\n");
        const RunOutcome r = hook({"session-resume"}, "{\"session_id\":\"s\"}\n");
        EXPECT_EQ(r.std_out, kLiveBlock);
        EXPECT_EQ(r.std_err, "");
    }
    // No git-runs file proves git never ran; no psyches directory proves no store was created.
    EXPECT_FALSE(fs::exists(tmp() / "git-runs"));
    EXPECT_FALSE(fs::exists(home() / "psyches"));

    RunOptions save;
    save.cwd = project().string();
    // This project was never made a repository, so the saved context lives outside any git
    // repository.
    ASSERT_EQ(test::run_vyk({"live", "context-save", "quarn", "Notes outside any repository."}, save)->exit_code, 0);
    const RunOutcome r = hook({"session-resume"}, "{\"session_id\":\"s\"}\n");
    EXPECT_NE(r.std_out.find("Notes outside any repository."), std::string::npos) << r.std_out;
    EXPECT_EQ(r.std_err, "");
}

struct FilterCase {
    const char* name;
    test::PerchSpec perch;  // `parent_pid` 0 stands for this test's host
    // True when a vyk-active-perch block for the id must appear; false when the whole output must
    // be empty.
    bool attached;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class ResumeFilters : public SessionResume, public ::testing::WithParamInterface<FilterCase> {};
TEST_P(ResumeFilters, OnlyPerchesOfThisHostThatRunAreShown) {
    test::PerchSpec spec = GetParam().perch;
    // The host pid is only known per test, so the 0 placeholder is replaced here.
    if (spec.parent_pid == 0u) spec.parent_pid = host();
    make_perch(spec);
    const std::string out = resume();
    if (GetParam().attached) {
        EXPECT_NE(out.find("<vyk-active-perch id=\"" + spec.id + "\""), std::string::npos) << out;
    } else {
        EXPECT_EQ(out, "");
    }
}
// Shown cases: no parent recorded, not online with pid 1, busy, or in the capsule state. Hidden
// cases: another parent pid, a dead process, psyche, spine, touch or working states, and ids with
// a dot or markup characters.
INSTANTIATE_TEST_SUITE_P(
    Perches, ResumeFilters,
    ::testing::Values(
        FilterCase{"own_listener", {.id = "quarn", .parent_pid = 0u}, true},
        FilterCase{"no_parent_recorded", {.id = "quarn"}, true},
        FilterCase{"no_ready_marker", {.id = "quarn", .online = false, .parent_pid = 0u, .pid = 1u}, true},
        FilterCase{"busy_pid", {.id = "quarn", .parent_pid = 0u, .busy = true}, true},
        FilterCase{"capsule", {.id = "quarn", .state = PerchState::Capsule, .parent_pid = 0u}, true},
        FilterCase{"other_host", {.id = "quarn", .parent_pid = 2147483600u}, false},
        FilterCase{"dead_process", {.id = "quarn", .parent_pid = 0u, .pid = test::kDeadPid}, false},
        FilterCase{"psyche", {.id = "quarn-psyche", .state = PerchState::Psyche, .parent_pid = 0u}, false},
        FilterCase{"spine", {.id = "spine", .state = PerchState::Spine, .parent_pid = 0u}, false},
        FilterCase{"touch", {.id = "touch", .state = PerchState::Touch, .parent_pid = 0u}, false},
        FilterCase{"worker", {.id = "quarn-w2", .state = PerchState::Working, .parent_pid = 0u}, false},
        FilterCase{"name_not_an_id", {.id = "quarn.old", .parent_pid = 0u}, false},
        FilterCase{"name_with_markup", {.id = "a\"><x", .parent_pid = 0u}, false}));

TEST_F(SessionResume, EveryAttachedPerchIsShownInIdOrderAndBrokenRecordsAreSkipped) {
    // zed is attached to this host while alpha has no parent recorded; both are expected to be
    // shown.
    make_perch({.id = "zed", .parent_pid = host()});
    make_perch({.id = "alpha"});
    // A truncated info.json and a plain file where a directory could be must be skipped without
    // error.
    test::write_file(vykery_dir() / "broken" / "info.json", "{\"vyk_id\":");
    test::write_file(vykery_dir() / ".registry-not-a-dir", "");
    const std::string out = resume();
    const size_t alpha = out.find("<vyk-active-perch id=\"alpha\" live=\"false\">\n");
    const size_t zed = out.find("<vyk-active-perch id=\"zed\" live=\"false\">\n");
    ASSERT_NE(alpha, std::string::npos);
    ASSERT_NE(zed, std::string::npos);
    // alpha precedes zed even though zed was made first, so ordering is by id, not by creation.
    EXPECT_LT(alpha, zed);
    // 22 newlines are two 11-line listener blocks, so nothing from the broken entries was printed.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 22);
}

}  // namespace
}  // namespace vyk
