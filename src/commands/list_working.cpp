// `list-working [SELF_ID]`: the online working perches of sub-agents, of one Self or of all.

#include <fmt/format.h>

#include "commands/handlers.h"
#include "commands/id_check.h"
#include "commands/perch_output.h"
#include "perch/queries.h"

namespace vyk {

int handle(const cmd::ListWorking& c) {
    if (!ids_valid({&c.self_id})) return 1;
    std::vector<KnownPerch> shown;
    for (auto& p : known_perches()) {
        if (!p.online || p.info.state != PerchState::Working) continue;
        if (c.self_id && p.info.parent_id != c.self_id) continue;
        shown.push_back(std::move(p));
    }
    print_perch_listing(shown, c.self_id ? fmt::format("No working perches of {}.", *c.self_id) : "No working perches.");
    return 0;
}

}  // namespace vyk
