#pragma once
// The hook budget: one deadline for the whole process, set by a hook at its start. While it is
// set, every bounded wait (stdin, file locks, SQLite's busy wait, child processes, connect, write
// and close wait) ends by it, so a hook never holds the host up however the machine misbehaves.
// Without a budget every wait keeps its own bound.
//
// The hook guard (`run_hook`) sets it to end `HOOK_BUDGET` after the hook starts. Each wait then
// takes min(its bound, time left): stdin 250 ms, SQLite busy 250 ms, file locks 200 ms, git
// 500/2000 ms, a sender's connect and wait (`messaging/delivery_clocks`); once the budget is spent,
// that wait times out. `run_process` starts nothing once the time is spent and bounds its time-out
// and its drain after the child's end by the time left; the 250 ms between SIGTERM and SIGKILL
// stays, so git can remove its lock files, and a hook may end up to 250 ms past its budget. SQLite
// waits through a busy handler of ours (the connection's bound, at most 250 ms a lock, never past
// the budget) instead of `sqlite3_busy_timeout`.

#include <chrono>

#include "sys/fd.h"

namespace vyk {

// How long a hook may run, from its start: every wait inside ends by then. Under the host's 1 s,
// and below a poll's takeover, so a hook's sender gives up first (`messaging/delivery_clocks`).
inline constexpr std::chrono::milliseconds HOOK_BUDGET{900};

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
