#include "perch/stop.h"

#include <gtest/gtest.h>

#include "perch/paths.h"
#include "support/perch_helpers.h"
#include "support/proc_helpers.h"
#include "support/process_helpers.h"
#include "support/support.h"

namespace vyk {
namespace {

struct PollArgvCase {
    std::vector<std::string> argv;
    bool runs_poll_of_q;
};

class PollArgv : public ::testing::TestWithParam<PollArgvCase> {};

TEST_P(PollArgv, NamesThePerchOnlyAsTheFirstPositionalOfPoll) {
    EXPECT_EQ(argv_runs_poll_of(GetParam().argv, "q"), GetParam().runs_poll_of_q);
}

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

class EndRecordedPoll : public test::HomeTest {};

TEST_F(EndRecordedPoll, LeavesAProcessThatIsNoPollOfThePerch) {
    test::SleepChild sleeper;
    ASSERT_GT(sleeper.pid(), 0);
    test::make_perch({.id = "q", .pid = static_cast<uint32_t>(sleeper.pid())});
    EXPECT_FALSE(runs_poll_of(sleeper.pid(), "q"));
    EXPECT_FALSE(end_recorded_poll("q"));
    EXPECT_TRUE(test::pid_running(sleeper.pid()));
    EXPECT_FALSE(end_recorded_poll("no-record"));
}

}  // namespace
}  // namespace vyk
