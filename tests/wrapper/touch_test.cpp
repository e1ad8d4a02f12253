/*
 * Tests the Touch's judgement of wrapper deaths. touch_verdict is a function of TouchMemory, one
 * observation, a time and a gap, so it is driven by tables of scans at chosen times; each table
 * says which verdict each scan must give and when the caller's report goes out. A separate test
 * checks that the cached wrapper is dropped once it is no longer running. TouchState::observe is
 * tested with real shell processes: the pid in the pid file counts as running only if that process
 * holds this home's wrapper lock open.
 */
#include "wrapper/touch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "live/running_wrapper.h"
#include "perch/paths.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/support.h"
#include "sys/cmdline.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

using std::chrono::milliseconds;
// With this gap, a dead key first seen at 0 ms gives suspect, at 1000 ms wait, and at 2000 ms
// confirm.
constexpr milliseconds kGap{2000};

// One scan: what it sees, when (ms from the start), and the verdict expected.
struct Scan {
    bool ready;
    // The wrapper key read in this scan; the last table case uses 0 for a missing pid file.
    uint32_t key;
    // When true, the observation's running pid is the key; otherwise it is 0.
    bool running;
    // Offset of the scan from the test's fixed start time.
    int64_t at_ms;
    TouchVerdict verdict;
    bool report = false;  // the caller's report went out after this scan
};
struct VerdictCase {
    const char* name;
    std::vector<Scan> scans;
};
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class TouchVerdicts : public ::testing::TestWithParam<VerdictCase> {};

// One TouchMemory is carried through all scans, as across real scans. After a scan marked report,
// memory.reported is set to that scan's key, as the caller would do.
TEST_P(TouchVerdicts, OneReportPerDeathAfterTheGap) {
    TouchMemory memory;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    int n = 0;
    for (const Scan& s : GetParam().scans) {
        const TouchObservation seen{s.ready, s.key, s.running, s.running ? s.key : 0};
        EXPECT_EQ(touch_verdict(memory, seen, start + milliseconds(s.at_ms), kGap), s.verdict) << "scan " << n;
        if (s.report) memory.reported = s.key;
        ++n;
    }
}

using V = TouchVerdict;
// As one trace: in key_changing_during_a_suspicion_starts_over, key 9 at 1500 ms replaces the
// suspicion of key 7. 3000 ms is then only 1500 ms into it (wait), and 3500 ms reaches the 2000 ms
// gap (confirm).
INSTANTIATE_TEST_SUITE_P(
    Cases, TouchVerdicts,
    ::testing::Values(
        VerdictCase{"no_ready_is_quiet", {{false, 0, false, 0, V::quiet}, {false, 7, false, 2000, V::quiet}}},
        VerdictCase{"running_is_said_once", {{true, 7, true, 0, V::running}, {true, 7, true, 2000, V::quiet}}},
        VerdictCase{"stopped_after_ready", {{true, 7, true, 0, V::running}, {false, 7, false, 2000, V::stopped},
                                            {false, 7, false, 4000, V::quiet}}},
        VerdictCase{"first_dead_scan_suspects_then_waits_then_confirms",
                    {{true, 7, false, 0, V::suspect}, {true, 7, false, 1000, V::wait}, {true, 7, false, 2000, V::confirm}}},
        VerdictCase{"reported_key_is_quiet",
                    {{true, 7, false, 0, V::suspect}, {true, 7, false, 2000, V::confirm, true},
                     {true, 7, false, 4000, V::quiet}, {true, 7, false, 6000, V::quiet}}},
        VerdictCase{"a_new_wrapper_dies_anew",
                    {{true, 7, false, 0, V::suspect}, {true, 7, false, 2000, V::confirm, true},
                     {true, 9, true, 4000, V::running}, {true, 9, false, 6000, V::suspect},
                     {true, 9, false, 8000, V::confirm}}},
        VerdictCase{"reported_then_another_key_suspects",
                    {{true, 7, false, 0, V::suspect}, {true, 7, false, 2000, V::confirm, true},
                     {true, 9, false, 3000, V::suspect}}},
        VerdictCase{"key_changing_during_a_suspicion_starts_over",
                    {{true, 7, false, 0, V::suspect}, {true, 9, false, 1500, V::suspect}, {true, 9, false, 3000, V::wait},
                     {true, 9, false, 3500, V::confirm}}},
        VerdictCase{"running_forgets_the_suspicion",
                    {{true, 7, false, 0, V::suspect}, {true, 7, true, 1000, V::running}, {true, 7, false, 2500, V::suspect}}},
        VerdictCase{"a_stop_forgets_the_report",
                    {{true, 7, false, 0, V::suspect}, {true, 7, false, 2000, V::confirm, true},
                     {false, 7, false, 3000, V::stopped}, {true, 7, false, 4000, V::suspect}}},
        VerdictCase{"a_missing_pid_file_is_key_0",
                    {{true, 0, false, 0, V::suspect}, {true, 0, false, 2000, V::confirm, true},
                     {true, 0, false, 4000, V::quiet}}}),
    test::CaseName{});

// A cached pid of 42 is cleared by an observation of no running wrapper, both with ready true and
// with it false.
TEST(TouchCache, IsClearedWhenTheCachedWrapperIsGone) {
    TouchMemory memory;
    memory.cached = 42;
    memory.saw_ready = true;
    (void)touch_verdict(memory, TouchObservation{true, 7, false, 0}, std::chrono::steady_clock::now(), kGap);
    EXPECT_FALSE(memory.cached);
    memory.cached = 42;
    (void)touch_verdict(memory, TouchObservation{false, 7, false, 0}, std::chrono::steady_clock::now(), kGap);
    EXPECT_FALSE(memory.cached);
}

class TouchObserve : public test::HomeTest {
protected:
    // A shell passing for a wrapper of quarn ("sh _psyche-wrapper quarn") that holds `lock` open.
    pid_t wrapper_holding(const fs::path& lock) {
        fs::create_directories(lock.parent_path());
        // One directory per child, named by the child count, so two scripts never share a
        // directory.
        const fs::path dir = tmp() / ("w" + std::to_string(children_.size()));
        fs::create_directories(dir);
        test::write_file(dir / "_psyche-wrapper", "exec 9<>'" + test::as_text(lock).string() + "'\nsleep 30; true\n");
        children_.push_back(std::make_unique<test::Child>(std::vector<std::string>{"/bin/sh", "_psyche-wrapper", "quarn"},
                                                          test::ChildOptions{.env = {}, .cwd = dir}));
        const pid_t pid = children_.back()->pid();
        EXPECT_TRUE(test::wait_for([&] { return process_has_open(static_cast<uint32_t>(pid), lock); }));
        return pid;
    }
    std::vector<std::unique_ptr<test::Child>> children_;
};

// A pid file naming a process that holds another home's wrapper lock is not a running wrapper.
// Once it names one that holds this home's lock, observe reports it running with that pid.
TEST_F(TouchObserve, AWrapperOfAnotherHomeNamedByThePidFileHidesNoDeath) {
    const TouchState touch("quarn");
    const pid_t theirs = wrapper_holding(tmp() / "other-home" / "vykery" / "quarn-psyche" / "wrapper.lock");
    test::write_file(psyche_wrapper_pid_file("quarn"), std::to_string(theirs));
    EXPECT_FALSE(touch.observe().running);
    const pid_t ours = wrapper_holding(wrapper_lock_file("quarn"));
    test::write_file(psyche_wrapper_pid_file("quarn"), std::to_string(ours));
    const TouchObservation seen = touch.observe();
    EXPECT_TRUE(seen.running);
    EXPECT_EQ(seen.running_pid, static_cast<uint32_t>(ours));
}

}  // namespace
}  // namespace vyk
