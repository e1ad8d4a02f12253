#pragma once
// Runs the operation of the decoded command and returns the process's exit code.

#include <string_view>

#include "cli/commands.h"

namespace vyk {

int dispatch(const Cli& cli);

// Whether `cli` runs one of the host's hooks, which never fail the host.
bool is_hook(const Cli& cli);

// The last guard's end of a run that an exception reached (none should): `what` as one line on
// stderr and exit 1, or, for a hook, exit 0 with nothing said.
int end_on_uncaught(bool hook, std::string_view what);

}  // namespace vyk
