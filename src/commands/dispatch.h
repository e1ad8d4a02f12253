#pragma once
// Runs the operation of the decoded command and returns the process's exit code.

#include "cli/commands.h"

namespace vyk {

int dispatch(const Cli& cli);

}  // namespace vyk
