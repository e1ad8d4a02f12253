// Orphan detection in process: the liveness rule, the fire's arguments, and check_orphan's paths
// (a Self never seen, a pending signoff, a Self that comes back, a Self gone for good).
#include "wrapper/orphan.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "messaging/spool.h"
#include "perch/paths.h"
#include "support/perch_helpers.h"
#include "support/support.h"
#include "wrapper/control.h"
#include "wrapper/wrapper.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;
constexpr const char* kOrphanUuid = "12345678-1234-1234-1234-123456789012";

// Tests build_orphan_fire_args, which puts "_echo-commune --force" before the three given values
// in their given order. Values that look like flags stay plain positional arguments, and an empty
// Self id is kept as an empty argument. dispatch_orphan_fire reports SpawnFailed for a missing
// binary. For a process that runs, it captures the exit code and the byte counts of its output.
TEST(OrphanFire, ArgumentsAreFixedAndNeverForward) {
    using V = std::vector<std::string>;
    EXPECT_EQ(build_orphan_fire_args("test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self", "test-self-psyche"),
              (V{"_echo-commune", "--force", "test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self", "test-self-psyche"}));
    EXPECT_EQ(build_orphan_fire_args("--forward-to-self", "", "--forward-to-self"),
              (V{"_echo-commune", "--force", "--forward-to-self", "", "--forward-to-self"}));
    EXPECT_TRUE(classify_orphan_return(true));
    EXPECT_FALSE(classify_orphan_return(false));
    const DispatchOutcome failed = dispatch_orphan_fire("/nonexistent/vyk", {"_echo-commune"});
    EXPECT_TRUE(std::holds_alternative<DispatchOutcome::SpawnFailed>(failed.value)) << describe(failed);
    const DispatchOutcome ran = dispatch_orphan_fire("/bin/sh", {"-c", "printf abc; printf de >&2; exit 3"});
    // The shell exits with 3 after writing "abc" (3 bytes) to stdout and "de" (2 bytes) to stderr,
    // hence Captured{3, 3, 2}.
    EXPECT_EQ(ran, (DispatchOutcome{DispatchOutcome::Captured{3, 3, 2}})) << describe(ran);
}

// Each test gets a psyche perch "quarn-psyche". state() gives a wrapper for Self "quarn" with a 10
// ms grace, so the grace period costs almost nothing. Its exe points into a directory that does
// not exist, so every fire fails to spawn unless a test replaces exe.
class Orphan : public test::HomeTest {
protected:
    Orphan() { test::make_perch({.id = "quarn-psyche", .state = PerchState::Psyche}); }
    WrapperState state() const {
        WrapperState w("quarn", 1200, 1, "quarn-psyche-1-00-00");
        w.orphan_grace = 10ms;
        w.exe = tmp() / "missing" / "vyk";
        return w;
    }
    // Registers Self's perch as Live, online by default, with kOrphanUuid as its session. Tests
    // later remove ready_file("quarn") to make Self look gone.
    void self(const std::string& session = kOrphanUuid, bool online = true) const {
        test::make_perch({.id = "quarn", .online = online, .state = PerchState::Live, .session_id = session});
    }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        std::istringstream in(test::read_file(perch_dir("quarn-psyche") / "wrapper.log"));
        // Cuts each line after the first "] ", dropping the time stamp that append_log_line puts
        // in front, so tests compare only the message text.
        for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find("] ") + 2));
        return out;
    }
    std::vector<SpoolRow> pending(const std::string& id) const { return peek_all(id, vykery_dir()).value(); }
};

// Self never appears. The first two checks return false while the wrapper waits, then polling
// returns true once self_wait_limit (1s) has passed. The waiting line is logged only once across
// all these checks, and nothing is spooled.
TEST_F(Orphan, SelfNeverSeenIsWaitedForThenTheLoopEndsWithoutFireOrSignoff) {
    WrapperState w = state();
    w.self_wait_limit = 1s;
    EXPECT_FALSE(w.check_orphan());
    EXPECT_FALSE(w.check_orphan());
    ASSERT_TRUE(test::wait_for([&] { return w.check_orphan(); }, 30s));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "waiting for Self perch quarn",
                               "Self perch quarn not seen alive within 1s; ending without an orphan fire"}));
    EXPECT_TRUE(pending("quarn-psyche").empty());
}

// Self shows up after the first check, so the second check marks it alive. Removing its ready file
// makes the third check take the full orphan path: the fire fails to spawn (exe is missing), then
// the grace period runs, and then one INIT_SIGNOFF is spooled to the psyche.
TEST_F(Orphan, SelfThatRegistersLateIsThenWatched) {
    WrapperState w = state();
    EXPECT_FALSE(w.check_orphan());
    self();
    EXPECT_FALSE(w.check_orphan());
    EXPECT_TRUE(w.self_seen_alive);
    fs::remove(ready_file("quarn"));
    EXPECT_TRUE(w.check_orphan());
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "waiting for Self perch quarn");
    EXPECT_EQ(lines[1], "[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)");
    EXPECT_TRUE(lines[2].starts_with("[ECHO-FIRE] orphan-path: spawn FAILED: ")) << lines[2];
    EXPECT_EQ(lines[3], "Self parent session is gone (orphan detected via parent_pid), entering grace period before INIT_SIGNOFF");
    EXPECT_EQ(lines[4], "Self parent confirmed gone after grace period, delivering INIT_SIGNOFF");
    const auto rows = pending("quarn-psyche");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(is_init_signoff_envelope(rows[0].body));
    // The delivered signoff carries an empty sender id.
    EXPECT_EQ(rows[0].from_id, "");
}

// hydrated_from_handoff counts Self as already seen. A signoff already in the spool makes
// check_orphan return false and log only that one line, and it adds no second signoff.
TEST_F(Orphan, PendingSignoffRunsFirst) {
    self("", false);
    WrapperState w = state();
    w.hydrated_from_handoff = true;  // a take-over: Self was seen by our predecessor
    ASSERT_TRUE(spool_message("quarn-psyche", "quarn",
                              R"(<EVENT type="init_signoff" timestamp="t" machine="m" project="p">Signoff initiated by Self</EVENT>)",
                              vykery_dir()));
    EXPECT_FALSE(w.check_orphan());
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"orphan check: signoff pending, letting it run"}));
    EXPECT_EQ(pending("quarn-psyche").size(), 1u);
}

// A deferred row waits for hooks, which a psyche never runs: no poll would deliver it.
TEST_F(Orphan, ADeferredSignoffIsNoPendingOne) {
    self("", false);
    WrapperState w = state();
    w.hydrated_from_handoff = true;
    ASSERT_TRUE(spool_message_deferred("quarn-psyche", "quarn",
                                       R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)",
                                       vykery_dir()));
    // signoff_pending ignores deferred rows, so the check goes on through the grace period and
    // delivers a signoff of its own.
    EXPECT_FALSE(signoff_pending("quarn-psyche"));
    EXPECT_TRUE(w.check_orphan());
    const auto lines = log_lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "orphan check: signoff pending, letting it run"), lines.end());
    EXPECT_EQ(lines.back(), "Self parent confirmed gone after grace period, delivering INIT_SIGNOFF");
}

// Self is seen alive and then loses its ready file. The replacement exe writes its arguments to a
// file, one per line, and recreates the ready file. The look after the grace period therefore
// finds Self again: check_orphan returns false, logs the recovery and spools nothing.
TEST_F(Orphan, SelfBackForTheSecondLookSendsNothing) {
    self();
    WrapperState w = state();
    EXPECT_FALSE(w.check_orphan());
    fs::remove(ready_file("quarn"));
    // The fire itself brings Self back before the second look, and shows what it was given.
    w.exe = tmp() / "fire.sh";
    test::write_file(w.exe, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (tmp() / "args").string() + "\n: > " +
                                ready_file("quarn").string() + "\n");
    ::chmod(w.exe.c_str(), 0755);
    EXPECT_FALSE(w.check_orphan());
    // The fire's arguments in order: the fixed pair, Self's session id from its info, Self's id,
    // then the psyche id.
    EXPECT_EQ(test::read_file(tmp() / "args"), std::string("_echo-commune\n--force\n") + kOrphanUuid + "\nquarn\nquarn-psyche\n");
    const auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[ECHO-FIRE] orphan-path: exit=0 stdout_bytes=0 stderr_bytes=0"),
              lines.end());
    EXPECT_EQ(lines.back(), "Self parent recovered during grace period, continuing normally");
    EXPECT_TRUE(pending("quarn-psyche").empty());
}

// An empty recorded session and a perch that does not exist both read as nullopt. The orphan path
// then skips the fire but still returns true. Once Self is re-registered with a session, the uuid
// reads back.
TEST_F(Orphan, NoRecordedSessionSkipsTheFire) {
    self("");
    WrapperState w = state();
    EXPECT_FALSE(w.check_orphan());
    EXPECT_EQ(read_self_session_uuid_from_info("quarn"), std::nullopt);
    EXPECT_EQ(read_self_session_uuid_from_info("nobody"), std::nullopt);
    fs::remove(ready_file("quarn"));
    EXPECT_TRUE(w.check_orphan());
    EXPECT_EQ(log_lines().at(0), "[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
    self();
    EXPECT_EQ(read_self_session_uuid_from_info("quarn"), kOrphanUuid);
}

}  // namespace
}  // namespace vyk
