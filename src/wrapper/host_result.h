#pragma once
// How one run of the host program went, and the one rule that says whether the host took it: exit
// 0 and a JSON object on stdout whose "is_error" is false. Shared by the psyche's runs and the echo
// commune's run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/spawn.h"

namespace vyk {

struct HostRun {
    bool started = false;     // false: the program could not be started (`error` says why)
    std::string error;
    int exit_code = -1;
    bool timed_out = false;   // ended at its bound
    bool stopped = false;     // ended by the stop flag
    bool taken = false;       // exit 0 and a JSON object whose "is_error" is false
    std::optional<std::string> answer;      // its "result" unless blank
    std::optional<std::string> session_id;  // its "session_id" when UUID-shaped
};

// Fills the result fields of `run` (taken, answer, session_id) from the program's `std_out`.
void read_host_result(HostRun& run, std::string_view std_out);

// Runs the host program `argv` under `options` and reads its result; a run ended at its bound or
// by the stop flag is never taken.
HostRun run_host_program(const std::vector<std::string>& argv, const RunOptions& options);

}  // namespace vyk
