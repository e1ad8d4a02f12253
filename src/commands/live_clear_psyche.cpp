// `live clear-psyche [SELF_ID]`: resets a stopped psyche's run state; without an id, that of this
// session's live agent.

#include <cstdio>

#include "commands/handlers.h"
#include "commands/live_self.h"
#include "commands/report.h"
#include "live/psyche_control.h"

namespace vyk {

int handle(const live_cmd::ClearPsyche& c) {
    const auto self = self_id_or_own(c.self_id);
    if (!self) return 1;
    if (!live_agent_known(*self)) return report_failure("NO_PERCH:" + *self);
    if (auto r = clear_psyche_run_state(*self); !r) return report_failure(r.error());
    std::printf("Cleared %s-psyche\n", self->c_str());
    return 0;
}

}  // namespace vyk
