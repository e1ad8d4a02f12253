// The hook budget is process-wide and cannot be lifted, so each case runs in a forked child.
#include "sys/budget.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fork_helpers.h"
#include "support/support.h"
#include "sys/spawn.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;

// No budget is started in the test process itself, so every wait and deadline comes back
// unchanged, whatever the second bound.
TEST(Budget, WithoutABudgetEveryWaitKeepsItsBound) {
    EXPECT_EQ(budget_wait(5000ms), 5000ms);
    EXPECT_EQ(budget_wait(5000ms, 250ms), 5000ms);
    const auto far = std::chrono::steady_clock::now() + 1h;
    EXPECT_EQ(budget_deadline(far), far);
}

TEST(Budget, WaitsTakeTheShorterOfTheirBoundAndTheTimeLeft) {
    // Each failed check returns its own nonzero code, so the parent's exit status tells which one
    // broke. With 60 s left, 500 ms stays 500 ms, 5000/250 gives 250 ms, and 120 s is cut to at
    // most 60 s.
    const pid_t child = test::fork_child([] {
        start_budget(60000ms);
        if (!budget_active()) return 1;
        if (budget_wait(500ms) != 500ms) return 2;
        if (budget_wait(5000ms, 250ms) != 250ms) return 3;
        if (budget_wait(120000ms) > 60000ms) return 4;
        const auto far = std::chrono::steady_clock::now() + 1h;
        if (budget_deadline(far) >= far) return 5;
        return 0;
    });
    EXPECT_EQ(test::wait_child(child), 0);
}

TEST(Budget, OnceSpentEveryWaitIsZeroAndNoChildIsStarted) {
    test::TempDir dir;
    const auto marker = dir.path() / "started";
    // A zero budget makes run_process report a timeout without starting touch, so the parent finds
    // no marker.
    const pid_t child = test::fork_child([&] {
        start_budget(0ms);
        if (budget_wait(2000ms) != 0ms) return 1;
        auto r = run_process({"touch", marker.string()});
        if (!r || !r->timed_out) return 2;
        return 0;
    });
    EXPECT_EQ(test::wait_child(child), 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace vyk
