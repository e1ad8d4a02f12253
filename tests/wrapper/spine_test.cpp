// The Spine in process, with short timings and no Touch: the test plays the Touch, killing each
// new wrapper (the built binary, with the fake host) and sending the dead-psyche marker.

#include "wrapper/spine.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <csignal>

#include <fmt/format.h>
#include <sstream>
#include <thread>

#include "live/psyche_status.h"
#include "messaging/deliver.h"
#include "perch/paths.h"
#include "perch/wrapper_state.h"
#include "support/live_e2e.h"
#include "support/perch_helpers.h"
#include "sys/proc.h"
#include "sys/time.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;

// Each test starts with Self "quarn" Live and busy. The destructor stops the Spine thread and ends
// any wrappers of quarn still running, so an assertion that fails part-way leaves no processes
// behind.
class SpineLoop : public test::LiveE2E {
protected:
    SpineLoop() { test::make_perch({.id = "quarn", .state = PerchState::Live, .busy = true}); }
    ~SpineLoop() override {
        stop_spine();
        end_wrappers_of("quarn");
    }

    // Runs a fresh SpineState for quarn on a thread, with test timings and keep_touch off, since
    // the test plays the Touch. It waits for the Spine's ready file and for one more "spine
    // started" line than earlier runs produced, so a second run_spine in the same test waits for
    // its own start and not the first one's.
    void run_spine(const fs::path& exe = VYK_BINARY) {
        stop_ = 0;
        spine_.emplace("quarn");
        spine_->exe = exe;
        spine_->timing = SupervisorTiming::for_tests();
        spine_->keep_touch = false;
        spine_->stop = &stop_;
        thread_ = std::thread([this] { spine_->run(); });
        ASSERT_TRUE(test::wait_for([&] { return fs::exists(ready_file("quarn-spine")); }));
        ASSERT_TRUE(test::wait_for([&] { return count("spine started for quarn-psyche") > spine_starts_; }));
        ++spine_starts_;
    }
    // Does nothing when no Spine thread runs. Otherwise it raises stop_, which the Spine sees
    // through spine_->stop, and joins the thread.
    void stop_spine() {
        if (!thread_.joinable()) return;
        stop_ = 1;
        thread_.join();
    }

    size_t count(const std::string& part) const {
        size_t n = 0;
        std::istringstream in(test::read_file(spine_log_path("quarn")));
        // Counts lines, not occurrences: a line holding part twice counts once.
        for (std::string l; std::getline(in, l);) n += l.find(part) != std::string::npos;
        return n;
    }
    bool wait_count(const std::string& part, size_t n, std::chrono::milliseconds d = 30s) const {
        return test::wait_for([&] { return count(part) >= n; }, d);
    }
    // What the Touch does on a death: the wrapper is gone, the Spine told.
    void kill_and_report(uint32_t pid) {
        // The process must be dead before PSYCHE_DEAD is sent, so the Spine never acts on a marker
        // while the old wrapper still runs.
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
        ASSERT_TRUE(test::wait_for([&] { return !is_process_alive(pid); }));
        deliver_body("quarn-spine", "quarn-touch", "PSYCHE_DEAD: quarn-psyche");
    }
    std::string log_text() const { return test::read_file(spine_log_path("quarn")); }

    // Optional so that each run_spine can emplace a new SpineState after stop_spine.
    std::optional<SpineState> spine_;
    std::thread thread_;
    volatile std::sig_atomic_t stop_ = 0;
    // How many "spine started" lines earlier runs already produced; run_spine waits for one more.
    size_t spine_starts_ = 0;
};

// Each of the RESTART_BUDGET deaths (three, as the "(try n/3)" lines show) gets a take-over
// restart at gen 1. The fourth death inside the 600 s window gives up: no wrapper is running, Self
// gets one message from quarn-spine, and the record holds gave_up, gen 1 and three restarts. init
// ran only once, because take-overs do not run it.
TEST_F(SpineLoop, ACrashLoopIsRestartedThreeTimesThenGivenUp) {
    uint32_t wrapper = static_cast<uint32_t>(start("quarn", "60"));
    ASSERT_TRUE(wait_started("quarn"));
    run_spine();
    for (uint32_t n = 1; n <= RESTART_BUDGET; ++n) {
        kill_and_report(wrapper);
        // Each try n logs "(try n/3)" twice, once when planned and once when done, so the count to
        // wait for is 2.
        ASSERT_TRUE(wait_count(fmt::format("(try {}/3)", n), 2)) << log_text();  // planned and done
        ASSERT_TRUE(wait_count("restarted quarn-psyche: take-over gen 1", n)) << log_text();
        // Waits until the named wrapper is a new pid, not the one just killed.
        ASSERT_TRUE(test::wait_for([&] { const auto now = named_wrapper(); return now && *now != wrapper; }));
        wrapper = *named_wrapper();
    }
    kill_and_report(wrapper);
    ASSERT_TRUE(wait_count("GIVE-UP quarn-psyche: died 4 times within 600s; not restarted until `live start quarn`", 1))
        << log_text();
    EXPECT_FALSE(any_wrapper());
    const auto to_self = spooled("quarn");
    ASSERT_EQ(to_self.size(), 1u);
    EXPECT_EQ(to_self[0].from_id, "quarn-spine");
    EXPECT_EQ(to_self[0].body, "SPINE: the psyche wrapper of quarn died 4 times within 600 s and is no longer restarted; "
                               "`vyk live start quarn` starts it again.");
    const RestartRecord record = read_restart_record("quarn");
    EXPECT_TRUE(record.gave_up);
    EXPECT_EQ(record.gen, 1u);
    EXPECT_EQ(record.restarts.size(), 3u);
    EXPECT_EQ(calls("init").size(), 1u);

    // A new Spine keeps the verdict; a generation the user starts has a budget of its own.
    stop_spine();
    // A new Spine reads the saved record and ignores a death of the gen it gave up on. A wrapper
    // the user starts then dies as gen 2, and gets a take-over restart from a budget that starts
    // empty.
    run_spine();
    deliver_body("quarn-spine", "quarn-touch", "PSYCHE_DEAD: quarn-psyche");
    EXPECT_TRUE(wait_count("ignored: given up on gen 1", 1)) << log_text();
    wrapper = static_cast<uint32_t>(start("quarn", "60"));
    ASSERT_TRUE(wait_started("quarn"));
    kill_and_report(wrapper);
    EXPECT_TRUE(wait_count("restarted quarn-psyche: take-over gen 2", 1)) << log_text();
    // restarts is copied from the record itself, so this checks only gen 2, gave_up false and an
    // empty failed list.
    EXPECT_EQ(read_restart_record("quarn"), (RestartRecord{2, read_restart_record("quarn").restarts, false, {}}));
    EXPECT_EQ(read_restart_record("quarn").restarts.size(), 1u);
}

// With the state file gone there is nothing to take over, and with the ready file gone Self is
// absent. The Spine logs its wait once, starts nothing and runs no init until the ready file
// appears. It then starts gen 2 cold with the killed wrapper's period of 45 and runs init a second
// time, while LIVE_AGENT_IDS.json stays unchanged.
TEST_F(SpineLoop, AColdRestartWaitsForSelf) {
    const uint32_t wrapper = static_cast<uint32_t>(start("quarn", "45"));
    ASSERT_TRUE(wait_started("quarn"));
    const std::string ids_before = test::read_file(proj() / ".claude" / "LIVE_AGENT_IDS.json");
    run_spine();
    ASSERT_EQ(::kill(static_cast<pid_t>(wrapper), SIGKILL), 0);
    ASSERT_TRUE(test::wait_for([&] { return !is_process_alive(wrapper); }));
    // Nothing to take over, and Self is not there.
    fs::remove(wrapper_state_path("quarn-psyche"));
    fs::remove(ready_file("quarn"));
    deliver_body("quarn-spine", "quarn-touch", "PSYCHE_DEAD: quarn-psyche");
    ASSERT_TRUE(wait_count("cold restart of quarn-psyche waits for Self quarn", 1)) << log_text();
    std::this_thread::sleep_for(1500ms);  // three retries of the short timing
    // Still one line after several retries: the wait is logged once, not once per retry.
    EXPECT_EQ(count("waits for Self"), 1u);
    EXPECT_EQ(calls("init").size(), 1u);
    EXPECT_FALSE(any_wrapper());

    test::write_file(ready_file("quarn"), "");
    ASSERT_TRUE(wait_count("restarted quarn-psyche: cold gen 2 pid", 1)) << log_text();
    ASSERT_TRUE(test::wait_for([&] { return named_wrapper().has_value(); }));
    const auto argv = read_cmdline(*named_wrapper());
    ASSERT_TRUE(argv);
    EXPECT_EQ((*argv)[3], "45");  // the period of wrapper.period
    EXPECT_EQ(read_psyche_status("quarn")->generation, 2u);
    EXPECT_TRUE(test::wait_for([&] { return calls("init").size() == 2; }));
    EXPECT_EQ(read_restart_record("quarn").gen, 2u);
    EXPECT_EQ(test::read_file(proj() / ".claude" / "LIVE_AGENT_IDS.json"), ids_before);
}

// Every restart fails, so one death plus three failed restarts gives up. The failures are not
// counted as deaths ("died once"). Self's message and the log both name the last failure, and the
// record keeps them under failed with no restarts.
TEST_F(SpineLoop, RestartsThatFailAreNoDeathsInWhatSelfIsTold) {
    const uint32_t wrapper = static_cast<uint32_t>(start("quarn", "60"));
    ASSERT_TRUE(wait_started("quarn"));
    run_spine(tmp() / "removed" / "vyk");  // not our own image: every restart fails
    kill_and_report(wrapper);
    ASSERT_TRUE(wait_count("GIVE-UP quarn-psyche: died once within 600s and 3 of its restarts failed; the last: "
                           "cannot start " + (tmp() / "removed" / "vyk").string(),
                           1))
        << log_text();
    EXPECT_EQ(count("restart of quarn-psyche failed"), 3u);
    ASSERT_TRUE(test::wait_for([&] { return !spooled("quarn").empty(); }));
    const auto to_self = spooled("quarn");
    ASSERT_EQ(to_self.size(), 1u);
    EXPECT_TRUE(to_self[0].body.starts_with("SPINE: the psyche wrapper of quarn died once within 600 s and could not be "
                                            "restarted (3 tries failed; the last: cannot start "))
        << to_self[0].body;
    EXPECT_TRUE(to_self[0].body.ends_with("); `vyk live start quarn` starts it again.")) << to_self[0].body;
    const RestartRecord record = read_restart_record("quarn");
    EXPECT_TRUE(record.gave_up);
    EXPECT_TRUE(record.restarts.empty());
    EXPECT_EQ(record.failed.size(), 3u);
    EXPECT_FALSE(any_wrapper());
}

// Restart times in the future (the clock was set back) are not recent, at any death: each death
// is a try of its own, and the record keeps only the times of the window, none ahead of now.
TEST_F(SpineLoop, FutureRestartTimesDoNotSpendTheBudget) {
    // The record starts with one time older than the 600 s window, three times an hour in the
    // future, and a future time in failed. Each death is still try n of 3. Afterwards the record
    // holds only the restarts this test made, all between the test's start and now, and failed is
    // empty.
    uint32_t wrapper = static_cast<uint32_t>(start("quarn", "60"));
    ASSERT_TRUE(wait_started("quarn"));
    const int64_t now = now_epoch_secs();
    ASSERT_TRUE(write_restart_record("quarn", RestartRecord{1, {now - 5000, now + 3600, now + 3601, now + 3602}, false,
                                                            {now + 3600}}));
    run_spine();
    for (uint32_t n = 1; n <= 2; ++n) {
        kill_and_report(wrapper);
        ASSERT_TRUE(wait_count("restarted quarn-psyche: take-over gen 1", n)) << log_text();
        EXPECT_EQ(count(fmt::format("(try {}/3)", n)), 2u) << log_text();  // planned and done
        ASSERT_TRUE(test::wait_for([&] { const auto pid = named_wrapper(); return pid && *pid != wrapper; }));
        wrapper = *named_wrapper();
        const RestartRecord record = read_restart_record("quarn");
        EXPECT_EQ(record.restarts.size(), n);  // the restarts made; the old and the future times gone
        for (const int64_t t : record.restarts) {
            EXPECT_LE(t, now_epoch_secs());
            EXPECT_GE(t, now);
        }
        EXPECT_TRUE(record.failed.empty());
    }
    EXPECT_EQ(count("GIVE-UP"), 0u) << log_text();
}

}  // namespace
}  // namespace vyk
