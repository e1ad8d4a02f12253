// `stop [ID] [--all]`: the given perch, every perch, or this session's own; one line per stopped
// perch.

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
        for (const auto& p : perches) stop_perch(p.id);
        return 0;
    }
    const auto id = c.id ? c.id : find_session_perch();
    if (!id) {
        std::fprintf(stderr, "%s\n", kNoSessionPerch);
        return 1;
    }
    if (!stop_perch(*id)) {
        std::fprintf(stderr, "NO_PERCH:%s\n", id->c_str());
        return 1;
    }
    return 0;
}

}  // namespace vyk
