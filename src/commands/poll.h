#pragma once
// `poll`: the receiving end of a perch. The loop takes in the spool, loopback frames,
// timed reminders, drop files, the pulse trigger and a handoff, and prints one line per delivery.

#include "cli/commands.h"

namespace vyk {

// A poll outside the wrapper that no handoff started restarts its perch (docs/delivery.md's D13):
// it ends the poll the record names as a stop does, takes the record over (or registers) and
// makes the perch ready.
// The poll: exit codes 0 (a normal end: a stop, `--once` after its delivery, the pulse trigger
// printed), 1 (refused or failed: an invalid id, no registration or no listener, an output that
// failed), 2 (`HANDOFF_DEFER_EXIT_CODE`: a handoff left to the wrapper), 3
// (`JOURNAL_REFUSED_EXIT_CODE`: a delivery the journal refused, not printed), or the successor's
// code after a handoff. What it does with each message is docs/delivery.md's D1–D13.
int run_poll(const cmd::Poll& options);

}  // namespace vyk
