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
        bool all_ended = true;
        for (const auto& p : live_agent_perches(known_perches())) {
            any = true;
            // A psyche without a live Self is stopped alone: a perch of its Self's id, if any, is
            // no live agent.
            const PerchStop stopped = p.info.state == PerchState::Live ? stop_live_agent(p.id) : stop_perch(p.id);
            all_ended &= !stopped.poll_lives_on;
        }
        if (!any) std::printf("No live agents to stop.\n");
        return all_ended ? 0 : 1;
    }
    const auto id = self_id_or_own(c.id);
    if (!id) return 1;
    const PerchStop stopped = stop_live_agent(*id);
    if (!stopped.found) {
        std::fprintf(stderr, "NO_PERCH:%s\n", id->c_str());
        return 1;
    }
    return stopped.poll_lives_on ? 1 : 0;
}

}  // namespace vyk
