// `live fork SRC NEW_ID [--period N]`: copies SRC's saved context to NEW_ID, then starts NEW_ID.

#include "commands/handlers.h"
#include "commands/live_start.h"
#include "commands/report.h"
#include "commands/usage_error.h"
#include "live/fork.h"
#include "perch/id_validate.h"

namespace vyk {

int handle(const live_cmd::Fork& c) {
    // Refused ids first, with the fork's own tokens (its first checks do no work).
    if (!validate_self_id(c.src) || !validate_self_id(c.new_id)) return report_failure(fork_files_only(c.src, c.new_id).error());
    if (c.period == uint64_t{0})
        return invalid_value({"live", "fork"}, "0", "--period <PERIOD>", "the pulse period must be at least 1 second");
    if (auto r = fork_files_only(c.src, c.new_id); !r) return report_failure(r.error());
    return start_and_report(c.new_id, c.period, BumpKind::Start, {"live", "fork"});
}

}  // namespace vyk
