#pragma once
// `poll`: the receiving end of a perch. The loop takes in the spool, loopback frames,
// timed reminders, drop files, the pulse trigger and a handoff, and prints one line per delivery.

#include "cli/commands.h"

namespace vyk {

// The poll: exit codes 0 (normal end), 1 (refused or failed), 2 (handoff left to the wrapper), or
// the successor's code after a handoff.
int run_poll(const cmd::Poll& options);

}  // namespace vyk
