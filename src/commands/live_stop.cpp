// `live stop [ID] [--all]`: stops an agent's psyche, then its own perch; every live agent with
// --all; without either, this session's live agent.

#include <cstdio>

#include "commands/handlers.h"
#include "commands/live_self.h"
#include "live/psyche_control.h"
#include "perch/queries.h"

namespace vyk {

int handle(const live_cmd::Stop& c) {
    if (c.id && !self_id_valid(*c.id)) return 1;
    if (c.all) {
        bool any = false;
        for (const auto& p : known_perches()) {
            if (p.info.state != PerchState::Live) continue;
            any = true;
            (void)stop_live_agent(p.id);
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
