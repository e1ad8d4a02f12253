#pragma once
// The hook budget: one deadline for the whole process, set by a hook at its start. While it is
// set, every bounded wait (stdin, file locks, SQLite's busy wait, child processes, connect, write
// and close wait) ends by it, so a hook never holds the host up however the machine misbehaves.
// Without a budget every wait keeps its own bound.

#include <chrono>

#include "sys/fd.h"

namespace vyk {

// Sets the budget to end `total` from now.
void start_budget(std::chrono::milliseconds total);
// True once a budget is set.
bool budget_active();
// `bound` without a budget; with one, min(`bound`, time left), never below zero.
std::chrono::milliseconds budget_wait(std::chrono::milliseconds bound);
// A wait whose bound is shorter inside a hook: `bound` without a budget, else
// min(`bound`, `hook_bound`, time left).
std::chrono::milliseconds budget_wait(std::chrono::milliseconds bound, std::chrono::milliseconds hook_bound);
// `deadline` without a budget; with one, the earlier of `deadline` and the budget's end.
Deadline budget_deadline(Deadline deadline);

}  // namespace vyk
