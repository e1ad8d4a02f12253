// `live start ID [--period N]`: starts the agent's psyche wrapper and records its boot row.

#include "commands/live_start.h"

#include <cstdio>

#include "commands/handlers.h"
#include "commands/live_self.h"
#include "commands/report.h"
#include "commands/usage_error.h"

namespace vyk {

// Maps the outcome to one of three stdout lines, or to report_failure for an error; every success
// path returns 0.
int print_start(const std::string& id, const Result<StartOutcome>& outcome) {
    if (!outcome) return report_failure(outcome.error());
    if (outcome->already_running && outcome->wrapper_pid == 0)  // only its held lock shows it
        std::printf("%s: wrapper already running (pid unknown)\n", id.c_str());
    else if (outcome->already_running)
        std::printf("%s: wrapper already running (pid %u)\n", id.c_str(), outcome->wrapper_pid);
    else
        std::printf("Started %s (psyche %s, generation %u, wrapper pid %u)\n", id.c_str(), outcome->psyche_id.c_str(),
                    outcome->generation, outcome->wrapper_pid);
    return 0;
}

int start_and_report(const std::string& id, const std::optional<uint64_t>& period, BumpKind kind,
                     std::initializer_list<std::string_view> path) {
    // Comparing the optional with 0 is true only when a period was given and equals 0; an absent
    // period falls to DEFAULT_PULSE_PERIOD_SECS below.
    if (period == uint64_t{0})
        return invalid_value(path, "0", "--period <PERIOD>", "the pulse period must be at least 1 second");
    return print_start(id, start_live_agent(id, period.value_or(DEFAULT_PULSE_PERIOD_SECS), kind));
}

int handle(const live_cmd::Start& c) {
    // The id is checked here rather than in start_and_report, because live fork and live revive
    // check their ids themselves before calling it.
    if (!self_id_valid(c.id)) return 1;
    return start_and_report(c.id, c.period, BumpKind::Start, {"live", "start"});
}

}  // namespace vyk
