// `live revive ID [--period N]`: `live start` that also makes the agent the project's last used.

#include "commands/handlers.h"
#include "commands/live_self.h"
#include "commands/live_start.h"
#include "commands/report.h"
#include "live/psyche_control.h"

namespace vyk {

int handle(const live_cmd::Revive& c) {
    if (!self_id_valid(c.id)) return 1;
    // A revive brings back an agent that was; a new one is a `live start` (the period's usage
    // error, reported by the start, comes first).
    if (c.period != uint64_t{0} && !live_agent_known(c.id)) return report_failure("NO_PERCH:" + c.id);
    return start_and_report(c.id, c.period, BumpKind::Revive, {"live", "revive"});
}

}  // namespace vyk
