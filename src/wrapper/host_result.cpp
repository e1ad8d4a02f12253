/*
 * Runs the host program and turns how it went into a HostRun. A start failure fills only `error`;
 * otherwise the exit code, timeout and stop flags are copied, and only a run that ended on its own
 * has its stdout parsed as a JSON object for taken, answer and session_id.
 */
#include "wrapper/host_result.h"

#include "sys/json.h"
#include "sys/text.h"
#include "wrapper/control.h"

namespace vyk {

void read_host_result(HostRun& run, std::string_view std_out) {
    const auto j = parse_json_strict(trim_white_space(std_out));
    if (!j || !j->is_object()) return;
    const auto is_error = j->find("is_error");
    // A missing or non-boolean "is_error" leaves taken false, as does any nonzero exit, so only an
    // explicit false with exit 0 counts.
    run.taken = run.exit_code == 0 && is_error != j->end() && is_error->is_boolean() && !is_error->get<bool>();
    if (auto result = json_string(*j, "result"); result && !trim_white_space(*result).empty())
        run.answer = std::move(*result);
    if (auto id = json_string(*j, "session_id"); id && is_uuid_shape(*id)) run.session_id = std::move(*id);
}

HostRun run_host_program(const std::vector<std::string>& argv, const RunOptions& options) {
    HostRun run;
    auto outcome = run_process(argv, options);
    if (!outcome) {
        run.error = outcome.error();
        return run;
    }
    run.started = true;
    run.exit_code = outcome->exit_code;
    run.timed_out = outcome->timed_out;
    run.stopped = outcome->stopped;
    if (!run.timed_out && !run.stopped) read_host_result(run, outcome->std_out);
    return run;
}

}  // namespace vyk
