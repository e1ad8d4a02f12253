/*
 * Keeps the process-wide hook deadline in one optional and clips waits and deadlines to it. When
 * no deadline is set, each function returns its input unchanged.
 */
#include "sys/budget.h"

#include <algorithm>
#include <optional>

namespace vyk {
namespace {

using Clock = std::chrono::steady_clock;

// Constant-initialised: no work at start-up. Set once, before any other thread exists.
std::optional<Clock::time_point> g_end;

}  // namespace

void start_budget(std::chrono::milliseconds total) { g_end = Clock::now() + total; }

bool budget_active() { return g_end.has_value(); }

std::chrono::milliseconds budget_wait(std::chrono::milliseconds bound) {
    if (!g_end) return bound;
    // Rounds up, so 0.3 ms left counts as 1 ms, not 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*g_end - Clock::now());
    // Once the budget is spent the result is 0. A negative bound is treated as 0.
    return std::clamp(left, std::chrono::milliseconds(0), std::max(bound, std::chrono::milliseconds(0)));
}

std::chrono::milliseconds budget_wait(std::chrono::milliseconds bound, std::chrono::milliseconds hook_bound) {
    if (!g_end) return bound;
    // `hook_bound` applies only while a budget is set.
    return budget_wait(std::min(bound, hook_bound));
}

Deadline budget_deadline(Deadline deadline) {
    if (!g_end) return deadline;
    return std::min(deadline, *g_end);
}

}  // namespace vyk
