// `live revive ID [--period N]`: `live start` that also makes the agent the project's last used.

#include "commands/handlers.h"
#include "commands/live_self.h"
#include "commands/live_start.h"

namespace vyk {

int handle(const live_cmd::Revive& c) {
    if (!self_id_valid(c.id)) return 1;
    return start_and_report(c.id, c.period, BumpKind::Revive, {"live", "revive"});
}

}  // namespace vyk
