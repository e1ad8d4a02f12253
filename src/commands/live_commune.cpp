// `live commune [SELF_ID]`: standard input as a commune to the agent's psyche; without an id, this
// session's live agent.

#include <cstdio>

#include "commands/handlers.h"
#include "commands/live_self.h"
#include "commands/message_body.h"
#include "commands/report.h"
#include "live/commune.h"

namespace vyk {

int handle(const live_cmd::Commune& c) {
    const auto self = self_id_or_own(c.self_id);
    if (!self) return 1;
    const auto body = read_message_body();
    if (!body) return report_failure(body.error());
    const auto outcome = commune_result(*self, *body);
    if (!outcome) return report_failure(outcome.error());
    std::printf("Communed to %s (%s)\n", outcome->psyche_id.c_str(), outcome->delivered_live ? "live" : "spooled");
    return 0;
}

}  // namespace vyk
