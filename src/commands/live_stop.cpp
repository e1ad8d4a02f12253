// `live stop [ID] [--all]`: stops an agent's psyche, then its own perch; every live agent with
// --all (a psyche whose wrapper runs without a live Self too); without either, this session's
// live agent.

#include <cstdio>

#include "commands/handlers.h"
#include "commands/live_self.h"
#include "live/listing.h"
#include "live/psyche_control.h"
#include "perch/queries.h"
#include "perch/stop.h"

namespace vyk {

int handle(const live_cmd::Stop& c) {
    if (c.id && !self_id_valid(*c.id)) return 1;
    if (c.all) {
        bool any = false;
        for (const auto& p : live_agent_perches(known_perches())) {
            any = true;
            // A psyche without a live Self is stopped alone: a perch of its Self's id, if any, is
            // no live agent.
            if (p.info.state == PerchState::Live) (void)stop_live_agent(p.id);
            else (void)stop_perch(p.id);
        }
        if (!any) std::printf("No live agents to stop.\n");
        return 0;
    }
    const auto id = self_id_or_own(c.id);
    if (!id) return 1;
    if (!stop_live_agent(*id)) {
        std::fprintf(stderr, "NO_PERCH:%s\n", id->c_str());
        return 1;
    }
    return 0;
}

}  // namespace vyk
