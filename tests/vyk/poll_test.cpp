/*
 * Tests the poll side of vyk: finding drop files in a project's .claude directory, rewriting argv
 * into a streaming listen poll, choosing the loop's wake-up deadline, spotting a handoff child
 * from the environment, and registering a perch record on disk. The registration test runs under
 * HomeTest, so the info and ready files land in a home private to the test. It depends on call
 * order: register_perch writes the record that write_info_file and take_over_record later rewrite.
 */
#include "vyk/poll.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/vykery.h"
#include "support/support.h"
#include "vyk/new_alarm.h"

namespace vyk {
namespace {

using test::HomeTest;
using test::ScopedEnv;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// With no .claude directory the scan returns nothing. The second scan passes the directory with a
// trailing "/./", and the expected path is plain t.path() plus "/.claude/...", so the scan must
// normalise it. Only files carrying the given id count, so other-commune.md is ignored. Commune
// comes before signoff even though its file was written second.
TEST(DropFiles, CommuneFirstWithCanonicalForwardSlashPaths) {
    test::TempDir t;
    EXPECT_TRUE(scan_drop_files(t.path(), "quarn").empty());  // no .claude at all
    test::write_file(t.path() / ".claude" / "quarn-signoff.md", "");
    auto one = scan_drop_files(t.path() / "." / "", "quarn");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].first, "signoff");
    EXPECT_EQ(one[0].second, t.path().string() + "/.claude/quarn-signoff.md");
    test::write_file(t.path() / ".claude" / "quarn-commune.md", "");
    test::write_file(t.path() / ".claude" / "other-commune.md", "");
    const auto both = scan_drop_files(t.path(), "quarn");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].first, "commune");
    EXPECT_TRUE(both[0].second.ends_with("/.claude/quarn-commune.md"));
    EXPECT_EQ(both[1].first, "signoff");
    // Every returned path must use forward slashes only and must not begin with the "//?/"
    // long-path prefix.
    for (const auto& [k, p] : both) {
        EXPECT_EQ(p.find('\\'), std::string::npos);
        EXPECT_NE(p.rfind("//?/", 0), 0u);
    }
}

TEST(ArgvRewrite, AlwaysAStreamingListenPoll) {
    using V = std::vector<std::string>;
    // The third argument takes precedence over the second: the last case sets both and gets only
    // --psyche. With neither set, the rewrite is a bare listen.
    EXPECT_EQ(argv_rewrite("quarn", true, false), (V{"poll", "quarn", "listen", "--live"}));
    EXPECT_EQ(argv_rewrite("quarn-psyche", false, true), (V{"poll", "quarn-psyche", "listen", "--psyche"}));
    EXPECT_EQ(argv_rewrite("scratch", false, false), (V{"poll", "scratch", "listen"}));
    EXPECT_EQ(argv_rewrite("x", true, true), (V{"poll", "x", "listen", "--psyche"}));
}

TEST(LoopDeadline, EarlierOfPulseAndReminder) {
    // near allows 50 ms early and 250 ms late, because Clock::now() is read only after
    // compute_loop_deadline has returned.
    const auto near = [](Clock::time_point got, Clock::time_point want) {
        return got >= want - 50ms && got <= want + 250ms;
    };
    const int64_t now = now_secs();
    // The pulse is in milliseconds and the reminder in whole seconds. A 500 ms pulse with a
    // reminder 2 s away gives now+500ms, and a 5000 ms pulse with a reminder due now gives now.
    EXPECT_TRUE(near(compute_loop_deadline(500, now + 2), Clock::now() + 500ms));
    EXPECT_TRUE(near(compute_loop_deadline(5000, now), Clock::now()));
    EXPECT_TRUE(near(compute_loop_deadline(1000, std::nullopt), Clock::now() + 1000ms));
    // A reminder 100 s in the past gives now, not a deadline in the past, because near accepts
    // only 50 ms early.
    EXPECT_TRUE(near(compute_loop_deadline(1000, now - 100), Clock::now()));
    // Saturation at both ends.
    EXPECT_TRUE(near(compute_loop_deadline(1000, INT64_MIN), Clock::now()));
    EXPECT_EQ(compute_loop_deadline(UINT64_MAX, std::nullopt), Clock::time_point::max());
    EXPECT_EQ(compute_loop_deadline(UINT64_MAX, INT64_MAX), Clock::time_point::max());
}

TEST(HandoffChild, PresenceOnly) {
    {
        // Only the presence of the variable matters: unset reads false, and an empty value reads
        // true.
        ScopedEnv unset("VYK_HANDOFF_CHILD", std::nullopt);
        EXPECT_FALSE(is_handoff_child());
    }
    ScopedEnv empty("VYK_HANDOFF_CHILD", "");
    EXPECT_TRUE(is_handoff_child());
}

class Registration : public HomeTest {};

TEST_F(Registration, RecordMarkerAndTakeOver) {
    // A true second argument gives Psyche, a true first argument alone gives Live, and two false
    // arguments give Listener.
    EXPECT_EQ(registration_state(true, true), PerchState::Psyche);
    EXPECT_EQ(registration_state(true, false), PerchState::Live);
    EXPECT_EQ(registration_state(false, false), PerchState::Listener);
    // Registering with a session id stores this process's numeric pid, that id, the state, and the
    // current directory in forward-slash form. It also creates the ready file.
    ASSERT_TRUE(register_perch("quarn", "listen", PerchState::Live, std::string("S-1")));
    auto rec = read_info_file(info_file("quarn"));
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_EQ(rec->vyk_id, "quarn");
    EXPECT_EQ(rec->pid, PidValue::number(uint32_t(::getpid())));
    EXPECT_EQ(rec->session_id, "S-1");
    EXPECT_EQ(rec->state, PerchState::Live);
    EXPECT_EQ(rec->cwd, to_forward_slash(fs::current_path()));
    EXPECT_TRUE(fs::exists(ready_file("quarn")));
    // A generated session id when none is given; a record that does not parse is set aside.
    test::write_file(info_file("quarn"), "{torn");
    ASSERT_TRUE(register_perch("quarn", "listen", PerchState::Listener, std::nullopt));
    rec = read_info_file(info_file("quarn"));
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->session_id.ends_with("-" + std::to_string(::getpid())));
    EXPECT_EQ(rec->cwd, std::nullopt);
    bool aside = false;
    for (const auto& e : fs::directory_iterator(perch_dir("quarn")))
        aside = aside || e.path().filename().string().starts_with("info.json.corrupt-");
    EXPECT_TRUE(aside);
    // Taking over keeps every other field.
    rec->pid = PidValue::text("BUSY");
    rec->parent_id = "boss";
    ASSERT_TRUE(write_info_file(info_file("quarn"), *rec));
    ASSERT_TRUE(take_over_record("quarn", std::string("S-2")));
    auto taken = read_info_file(info_file("quarn"));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->pid, PidValue::number(uint32_t(::getpid())));
    EXPECT_EQ(taken->session_id, "S-2");
    EXPECT_EQ(taken->parent_id, "boss");
    EXPECT_EQ(taken->started, rec->started);
    // For an id with no perch, take_over_record still reports success but creates no info.json.
    EXPECT_TRUE(take_over_record("nobody", std::nullopt));
    EXPECT_FALSE(fs::exists(perch_dir("nobody") / "info.json"));
}

}  // namespace
}  // namespace vyk
