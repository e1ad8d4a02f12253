#pragma once
// Misses by load: a product step with a bound of its own (a 500 ms git run, a hook's 900 ms
// budget) that ran out of time while the test ran. On a loaded machine that is the usual cause of
// a failure of a test whose subject is not the bound, so a test that failed after such a miss is
// run again in a fresh process (see test_main.cpp), a few times, and fails only when it fails
// every time or once without a miss. A failure with no miss is never run again.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vyk::test {

// Notes that a bounded step of the running test ran out of time, with `why` for the log.
void note_load_miss(std::string why);
// Notes a miss when `std_err` of a program the test ran says that one of its git runs timed out.
void note_git_time_outs_in(std::string_view std_err, std::string_view program);
// Notes the misses of one run of `vyk args` that took `elapsed` and wrote `std_err`: its git runs
// that timed out, and a hook's run for at least its budget.
void note_vyk_run(const std::vector<std::string>& args, std::chrono::milliseconds elapsed, std::string_view std_err);

// The full names of the tests of this process that failed after a miss, each with its first miss.
struct LoadMissedFailure {
    std::string test, why;
};
std::vector<LoadMissedFailure> load_missed_failures();

}  // namespace vyk::test
