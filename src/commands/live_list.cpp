// `live list [--all|--offline] [--here]`: the live agents (perches in state live, and psyche
// perches whose wrapper runs without one) as `list` shows perches, each with whether its psyche
// wrapper runs; an agent whose wrapper runs counts as online.

#include <cstdio>

#include "commands/handlers.h"
#include "live/listing.h"
#include "perch/list_filter.h"
#include "perch/project_history.h"
#include "perch/queries.h"
#include "sys/time.h"

namespace vyk {

int handle(const live_cmd::List& c) {
    const ListMode mode = list_mode_from_flags(c.all, c.offline);
    std::vector<std::string> repo_names;
    if (c.here) repo_names = derive_current_repo_names();
    std::vector<KnownPerch> shown;
    for (auto& p : live_agent_perches(known_perches())) {
        if (!live_agent_shown(p, mode)) continue;
        if (c.here && !perch_has_any_repo_history(p.id, repo_names)) continue;
        shown.push_back(std::move(p));
    }
    const auto lines = live_agent_lines(shown, now_epoch_secs());
    if (lines.empty()) std::printf("No live agents.\n");
    for (const auto& line : lines) std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace vyk
