// `list [--all|--offline] [--here]`: filter, print. An empty result is one line saying so, exit 0.

#include <fmt/format.h>

#include <cstdio>

#include "commands/handlers.h"
#include "commands/perch_output.h"
#include "perch/list_filter.h"
#include "perch/project_history.h"
#include "perch/queries.h"

namespace vyk {

int handle(const cmd::List& c) {
    const ListMode mode = list_mode_from_flags(c.all, c.offline);
    std::vector<std::string> repo_names;
    // Derived once, only under --here, and reused for each perch's history check.
    if (c.here) repo_names = derive_current_repo_names();
    std::vector<KnownPerch> shown;
    for (auto& p : known_perches()) {
        // Online perches stay only if the mode shows online ones, and offline perches only if it
        // shows offline ones.
        if (p.online ? !shows_online(mode) : !shows_offline(mode)) continue;
        if (c.here && !perch_has_any_repo_history(p.id, repo_names)) continue;
        shown.push_back(std::move(p));
    }
    // Offline mode with --here gives "No offline perches for this repository."; the trailing space
    // sits inside the kind word, so an empty kind leaves no double space.
    const char* kind = mode == ListMode::Online ? "online " : mode == ListMode::Offline ? "offline " : "";
    print_perch_listing(shown, fmt::format("No {}perches{}.", kind, c.here ? " for this repository" : ""));
    return 0;
}

}  // namespace vyk
