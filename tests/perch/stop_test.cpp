/*
 * Tests stopping a perch. argv_runs_poll_of decides from an argument vector whether it is a poll
 * of a given perch, and end_perch_poll and runs_poll_of are run against a live sleep process that
 * is no poll. The last case checks that stop_perch waits on a psyche's start lock. The PollArgv
 * cases show the rule: poll must come right after the program name, and the perch must be the
 * first positional word after options.
 */
#include "perch/stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "perch/paths.h"
#include "support/perch_helpers.h"
#include "support/proc_helpers.h"
#include "support/process_helpers.h"
#include "support/support.h"
#include "sys/file_lock.h"

namespace vyk {
namespace {

struct PollArgvCase {
    std::vector<std::string> argv;
    bool runs_poll_of_q;
};

// The argument vector as one line: test names stay readable and the same from build to build.
void PrintTo(const PollArgvCase& c, std::ostream* os) {
    for (size_t i = 0; i < c.argv.size(); ++i) *os << (i ? " " : "") << c.argv[i];
}

class PollArgv : public ::testing::TestWithParam<PollArgvCase> {};

TEST_P(PollArgv, NamesThePerchOnlyAsTheFirstPositionalOfPoll) {
    EXPECT_EQ(argv_runs_poll_of(GetParam().argv, "q"), GetParam().runs_poll_of_q);
}

// --pulse-interval, --timeout and --session-id each take the next word, so in the fourth case the
// first q is a value, and after --session-id q the perch is other. --setup takes none, -- ends
// options, and the perch must match exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, PollArgv,
    ::testing::Values(PollArgvCase{{"/x/vyk", "poll", "q"}, true},
                      PollArgvCase{{"vyk", "poll", "q", "listen", "--psyche", "--pulse-interval", "3", "--once"}, true},
                      PollArgvCase{{"vyk", "poll", "--setup", "--timeout", "500", "q", "live"}, true},
                      PollArgvCase{{"vyk", "poll", "--session-id=s", "--pulse-interval", "q", "q"}, true},
                      PollArgvCase{{"vyk", "poll", "--", "q"}, true},
                      PollArgvCase{{"vyk", "poll", "--session-id", "q", "other"}, false},
                      PollArgvCase{{"vyk", "poll", "qq"}, false},
                      PollArgvCase{{"vyk", "poll", "other", "q"}, false},
                      PollArgvCase{{"vyk", "send", "q"}, false},
                      PollArgvCase{{"vyk", "_psyche-wrapper", "q"}, false},
                      PollArgvCase{{"poll", "q"}, false},
                      PollArgvCase{{"vyk", "poll"}, false},
                      PollArgvCase{{"sleep", "30"}, false}));

class EndPerchPoll : public test::HomeTest {};

// The record points at a sleep process, which is no poll of q. end_perch_poll therefore reports
// false and leaves it running, and a perch with no record also gives false.
TEST_F(EndPerchPoll, LeavesAProcessThatIsNoPollOfThePerch) {
    test::SleepChild sleeper;
    ASSERT_GT(sleeper.pid(), 0);
    test::make_perch({.id = "q", .pid = static_cast<uint32_t>(sleeper.pid())});
    EXPECT_FALSE(runs_poll_of(sleeper.pid(), "q"));
    EXPECT_FALSE(end_perch_poll("q"));
    EXPECT_TRUE(test::pid_running(sleeper.pid()));
    EXPECT_FALSE(end_perch_poll("no-record"));
}

class StopPerch : public test::HomeTest {};

// A restart holds the psyche's start lock while it reads "ready": a stop of the psyche, by
// whichever command, waits for it; other perches have no such lock.
TEST_F(StopPerch, APsycheIsStoppedOnlyOnceItsStartLockIsFree) {
    test::make_perch({.id = "quarn-psyche", .state = PerchState::Psyche, .busy = true});
    test::make_perch({.id = "quarn", .state = PerchState::Live, .busy = true});
    auto held = std::make_optional(FileLock::for_file(perch_dir("quarn-psyche") / "start"));
    ASSERT_TRUE(*held) << held->error();
    EXPECT_TRUE(stop_perch("quarn").found);  // not a psyche: no wait
    EXPECT_FALSE(fs::exists(ready_file("quarn")));
    // stop_perch runs on its own thread so the wait can be seen: after 300 ms it has not returned
    // and the ready file remains, until reset() frees the lock.
    auto stopped = std::async(std::launch::async, [] { return stop_perch("quarn-psyche").found; });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(fs::exists(ready_file("quarn-psyche")));
    held.reset();
    EXPECT_TRUE(stopped.get());
    EXPECT_FALSE(fs::exists(ready_file("quarn-psyche")));
}

}  // namespace
}  // namespace vyk
