// `stop [ID] [--all]`: the given perch, every perch, or this session's own; one line per stopped
// perch (exit 1 when a poll could not be ended).

#include <cstdio>

#include "commands/handlers.h"
#include "commands/id_check.h"
#include "perch/queries.h"
#include "perch/stop.h"

namespace vyk {

int handle(const cmd::Stop& c) {
    if (!ids_valid({&c.id})) return 1;
    if (c.all) {
        const auto perches = known_perches();
        if (perches.empty()) std::printf("No perches to stop.\n");
        bool all_ended = true;
        for (const auto& p : perches) all_ended &= !stop_perch(p.id).poll_lives_on;
        return all_ended ? 0 : 1;
    }
    const auto id = c.id ? c.id : find_session_perch();
    if (!id) {
        std::fprintf(stderr, "%s\n", kNoSessionPerch);
        return 1;
    }
    const PerchStop stopped = stop_perch(*id);
    if (!stopped.found) {
        std::fprintf(stderr, "NO_PERCH:%s\n", id->c_str());
        return 1;
    }
    return stopped.poll_lives_on ? 1 : 0;
}

}  // namespace vyk
