// The echo-commune cadence: the sentinel's age and the fire decision, the argument lists, and the
// wrapper's cadence and forced starts of the real `_echo-commune` against the fake host.
#include "wrapper/echo_fire.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "perch/paths.h"
#include "support/live_e2e.h"
#include "support/perch_helpers.h"
#include "wrapper/wrapper.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;
using Kind = FireDecision::Kind;

class MoreDoneSentinel : public test::HomeTest {
protected:
    fs::path path() const { return tmp() / ".more-done"; }
    void create() const { test::write_file(path(), ""); }
};

// The decision follows the sentinel's presence and age against the window. An absent sentinel
// gives no_sentinel whatever the window. A present sentinel younger than the window gives
// SkipSentinelFresh with a remaining time in (0, window]. A present sentinel with a zero window
// fires, because any age is at least zero.
TEST_F(MoreDoneSentinel, WindowIsFifteenMinutesAndDecisionsFollowTheAge) {
    EXPECT_EQ(ECHO_COMMUNE_WINDOW, 900s);
    EXPECT_EQ(fire_decision(path(), 0s), FireDecision::no_sentinel());
    EXPECT_FALSE(should_fire(path(), 0s));
    const auto made = std::chrono::steady_clock::now();
    create();
    // sentinel_age is an optional, and it must hold a value for a sentinel that exists. The bound
    // below allows one extra second because both ages are truncated to whole seconds.
    const auto age = sentinel_age(path());
    ASSERT_TRUE(age);
    // No older than the time since it was made, whole seconds allowing one more.
    EXPECT_LE(age->count(),
              static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - made).count()) + 1);
    // With the 900 s window and a file made a moment ago, remaining is close to 900 s. It is only
    // bounded to (0, 900] so that a second ticking over between the steps cannot fail the test.
    const FireDecision fresh = fire_decision(path(), ECHO_COMMUNE_WINDOW);
    EXPECT_EQ(fresh.kind, Kind::SkipSentinelFresh) << describe(fresh);
    EXPECT_GT(fresh.remaining, 0s);
    EXPECT_LE(fresh.remaining, 900s);
    EXPECT_FALSE(should_fire(path(), ECHO_COMMUNE_WINDOW));
    // The same fresh sentinel fires with a zero window, so the gate compares the age with the
    // window passed in, not with a fixed constant.
    EXPECT_EQ(fire_decision(path(), 0s), FireDecision::fire());
    // Removed and made again: absent never fires, present always does, the new one is fresh.
    fs::remove(path());
    EXPECT_FALSE(should_fire(path(), 0s));
    create();
    EXPECT_TRUE(should_fire(path(), 0s));
    EXPECT_EQ(fire_decision(path(), ECHO_COMMUNE_WINDOW).kind, Kind::SkipSentinelFresh);
    // describe writes the fresh kind with its remaining whole seconds, so 42 s renders as
    // "remaining: 42s".
    EXPECT_EQ(describe(FireDecision::fresh(42s)), "SkipSentinelFresh { remaining: 42s }");
}

// clamp_short_pulse raises values below 60 to 60 and passes 60 and above through unchanged: 0, 30
// and 59 all become 60, 61 stays 61, and 500 stays 500.
TEST(Cadence, ShortPulseFloorAndArgumentLists) {
    for (const auto& [in, out] : {std::pair{0, 60}, {30, 60}, {59, 60}, {60, 60}, {61, 61}, {500, 500}})
        EXPECT_EQ(clamp_short_pulse(in), static_cast<uint64_t>(out)) << in;
    using V = std::vector<std::string>;
    // The list is "_echo-commune", then --force if set, then --forward-to-self if set, then the
    // three ids in the order given. The two flags always appear in that relative order.
    EXPECT_EQ(build_inner_argv("uuid-c", "self-c", "psyche-c", false, false),
              (V{"_echo-commune", "uuid-c", "self-c", "psyche-c"}));
    EXPECT_EQ(build_inner_argv("u", "s", "p", true, false), (V{"_echo-commune", "--force", "u", "s", "p"}));
    EXPECT_EQ(build_inner_argv("u", "s", "p", false, true), (V{"_echo-commune", "--forward-to-self", "u", "s", "p"}));
    EXPECT_EQ(build_inner_argv("u", "s", "p", true, true),
              (V{"_echo-commune", "--force", "--forward-to-self", "u", "s", "p"}));
}

// A well-formed id recorded as Self's session. A later test swaps in "../../x" to show that an id
// of that shape is refused.
constexpr const char* kFireUuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// A single user turn written as Self's transcript, so the session named by kFireUuid has a
// transcript file on disk.
const std::string kTurn = R"({"type":"user","timestamp":"2024-04-20T08:00:10Z","message":{"content":"hello"}})";

// A wrapper state in process over Self "quarn" (its record naming the project and a session with a
// transcript) and its ready psyche, `exe` the built vyk.
class CadenceRun : public test::LiveE2E {
protected:
    // Self is recorded Live with the session id and the project as cwd, and the psyche is recorded
    // Psyche. The transcript goes under cfg/projects/<encoded project>, the folder that the echo
    // call's argv later names in its second --add-dir.
    CadenceRun() {
        test::make_perch({.id = "quarn", .state = PerchState::Live, .session_id = kFireUuid, .cwd = proj().string()});
        test::make_perch({.id = "quarn-psyche", .state = PerchState::Psyche});
        test::write_file(tmp() / "cfg" / "projects" / encode_project_path(proj()) / (std::string(kFireUuid) + ".jsonl"),
                         kTurn + "\n");
    }
    // The exe is set to the built VYK_BINARY, so a fire spawns the real _echo-commune subcommand.
    WrapperState state(uint64_t period = 1200) const {
        WrapperState w("quarn", period, 1, "quarn-psyche-1-00-00");
        w.exe = VYK_BINARY;
        return w;
    }
    // The cadence reads the psyche's more-done sentinel, not Self's, so that is the file these
    // tests create and check.
    fs::path sentinel() const { return more_done_path("quarn-psyche"); }
    std::string log_text() const { return test::read_file(perch_dir("quarn-psyche") / "wrapper.log"); }
    // A stand-in for the executable that prints its arguments, one per line.
    fs::path echo_exe() const {
        // The script prints each argument on its own line, so the captured stdout of a poll is
        // exactly the argv the wrapper built. The chmod to 0755 lets it be executed directly.
        const fs::path p = tmp() / "args.sh";
        test::write_file(p, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done\n");
        ::chmod(p.c_str(), 0755);
        return p;
    }
};

TEST_F(CadenceRun, DueSentinelStartsOneEchoCommuneAndGoes) {
    test::write_file(sentinel(), "");
    WrapperState w = state();
    EXPECT_EQ(w.echo_window, ECHO_COMMUNE_WINDOW);
    // The default window is ECHO_COMMUNE_WINDOW, as checked just above. Zeroing it makes the
    // sentinel written a moment earlier due at once.
    w.echo_window = 0s;
    w.fire_echo_commune_if_due();
    // The sentinel is gone as soon as the call returns, while the echo run's spool is polled for
    // up to 30 s below. So the sentinel is consumed before the child has finished.
    EXPECT_FALSE(fs::exists(sentinel()));
    ASSERT_TRUE(test::wait_for([&] { return spooled("quarn-psyche").size() == 1; }, 30s)) << log_text();
    // Exactly one host echo call is made. It runs haiku at low effort with JSON output and only
    // read and git-inspection tools, reaching the psyche directory and Self's project transcript
    // folder.
    const auto echo = calls("echo");
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0]["argv"], json({"-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                                     "--no-session-persistence", "--disable-slash-commands", "--allowed-tools",
                                     "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)", "--add-dir",
                                     test::as_text(psyche_dir()).string(), "--add-dir",
                                     (tmp() / "cfg" / "projects" / encode_project_path(proj())).string()}));
    EXPECT_EQ(echo[0]["cwd"], test::as_text(psyche_dir()).string());
    // The child's environment sets VYK_ECHO_COMMUNE to "1" and leaves VYK_SESSION_ID unset.
    EXPECT_EQ(echo[0]["VYK_ECHO_COMMUNE"], "1");
    EXPECT_TRUE(echo[0]["VYK_SESSION_ID"].is_null());
    EXPECT_NE(log_text().find(std::string("[ECHO-FIRE] cadence: spawning _echo-commune session=") + kFireUuid),
              std::string::npos);
    // Nothing due any more.
    w.fire_echo_commune_if_due();
    EXPECT_FALSE(w.next_pulse_override);
}

// A fresh sentinel with the default 900 s window is not fired and stays in place. Its remaining
// time instead becomes a one-time --pulse-interval for the next poll, clamped to at least 60 and
// at most 900.
TEST_F(CadenceRun, FreshSentinelShortensTheNextInnerPoll) {
    test::write_file(sentinel(), "");
    WrapperState w = state(1200);
    w.fire_echo_commune_if_due();
    EXPECT_TRUE(fs::exists(sentinel()));
    // The exe is swapped only after the fire decision, so poll_psyche runs the argument-printing
    // script and hands back its stdout in polled->second.
    w.exe = echo_exe();
    const auto polled = w.poll_psyche();
    ASSERT_TRUE(polled);
    std::istringstream lines(polled->second);
    std::vector<std::string> argv;
    for (std::string l; std::getline(lines, l);) argv.push_back(l);
    // The poll is expected to pass seven arguments, with --pulse-interval at index 4 and its value
    // at index 5. The other positions are not checked here.
    ASSERT_EQ(argv.size(), 7u) << polled->second;
    EXPECT_EQ(argv[4], "--pulse-interval");
    const int secs = std::stoi(argv[5]);
    EXPECT_GE(secs, 60);
    EXPECT_LE(secs, 900);
    EXPECT_FALSE(w.next_pulse_override);  // used once
}

// Two refusals both keep the sentinel and make no echo call. One is a path-like session id, which
// is skipped before any spawn. The other is a nonexistent executable, which fails at spawn.
TEST_F(CadenceRun, UnusableSessionIdOrFailedStartKeepsTheSentinel) {
    test::write_file(sentinel(), "");
    test::make_perch({.id = "quarn", .state = PerchState::Live, .session_id = "../../x", .cwd = proj().string()});
    WrapperState w = state();
    w.echo_window = 0s;
    w.fire_echo_commune_if_due();
    EXPECT_TRUE(fs::exists(sentinel()));
    EXPECT_NE(log_text().find("[ECHO-FIRE] cadence: no usable Self session id; skipping\n"), std::string::npos);
    // The valid id is restored so that the next failure comes only from the missing binary.
    test::make_perch({.id = "quarn", .state = PerchState::Live, .session_id = kFireUuid, .cwd = proj().string()});
    w.exe = tmp() / "missing" / "vyk";
    w.fire_echo_commune_if_due();
    EXPECT_TRUE(fs::exists(sentinel()));
    EXPECT_NE(log_text().find("[ECHO-FIRE] cadence: spawn failed: "), std::string::npos) << log_text();
    EXPECT_TRUE(calls("echo").empty());
}

// The forced fire runs with no sentinel present. With forward_to_self true, one spooled message
// reaches Self, sent from quarn-psyche, and one reaches the psyche.
TEST_F(CadenceRun, ForcedFireIgnoresTheGateAndAFailedStartIsLogged) {
    WrapperState w = state();
    w.fire_echo_commune_force(kFireUuid, true, "clear");  // no sentinel at all
    ASSERT_TRUE(test::wait_for([&] { return spooled("quarn").size() == 1; }, 30s)) << log_text();
    EXPECT_EQ(spooled("quarn")[0].from_id, "quarn-psyche");
    EXPECT_EQ(spooled("quarn-psyche").size(), 1u);
    EXPECT_FALSE(w.next_pulse_override);
    w.exe = tmp() / "missing" / "vyk";
    w.fire_echo_commune_force(kFireUuid, false, "compact");
    const std::string log = log_text();
    // The spawn-failed line is searched for only after the "spawning" line, which checks that the
    // two were logged in that order.
    const size_t spawning = log.find(std::string("[FIRE-EC] spawning _echo-commune --force prior_session=") + kFireUuid +
                                     " forward_to_self=false source=compact\n");
    ASSERT_NE(spawning, std::string::npos) << log;
    EXPECT_NE(log.find("[FIRE-EC] spawn failed: ", spawning), std::string::npos) << log;
}

}  // namespace
}  // namespace vyk
