#pragma once
// Helpers for tests that start real processes: the built `vyk`, liveness of a started pid.

#include <sys/types.h>

#include <string>
#include <vector>

#include "sys/spawn.h"

namespace vyk::test {

// Path of the built `vyk` executable.
const char* vyk_binary();

// Runs the built `vyk` with `args` (the test's environment unless `options` says otherwise),
// with a 60 s deadline unless `options` sets one.
Result<RunOutcome> run_vyk(const std::vector<std::string>& args, RunOptions options = {});

// Whether `pid` exists and is not a zombie. For pids the test started itself.
bool pid_running(pid_t pid);

// Kills a pid the test started (SIGKILL) and waits up to 5 s for it to be gone.
void kill_started(pid_t pid);

// Whether strace is on PATH and can trace here: the tests that kill a process at a chosen system
// call (its fault injection) skip otherwise.
bool strace_can_trace();

}  // namespace vyk::test
