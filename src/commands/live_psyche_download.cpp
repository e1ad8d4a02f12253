// `live psyche-download [SELF_ID]`: prints the agent's saved memory; without an id, the live agent
// of this session.

#include <cstdio>
#include <optional>
#include <string>

#include "commands/handlers.h"
#include "commands/report.h"
#include "live/context.h"
#include "live/download.h"
#include "perch/id_validate.h"
#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/record.h"

namespace vyk {

int handle(const live_cmd::PsycheDownload& c) {
    std::string id;
    if (c.self_id) {
        if (auto v = validate_id(*c.self_id); !v) return report_failure(v.error().token());
        id = *c.self_id;
    } else {
        // This session's perch, found as `whoami` finds it, and only when it is a live agent.
        const auto found = find_session_perch();
        std::optional<InfoJson> perch;
        if (found && validate_id(*found)) {
            auto info = read_info_file(info_file(*found));
            if (info) perch = std::move(*info);
        }
        if (!perch || perch->state != PerchState::Live) return report_failure("NO_PERCH: no live agent for this session");
        id = *found;
    }
    const auto payload = download_payload(id);
    if (!payload) return report_failure(std::string(NO_CONTEXT_PREFIX) + id + " (no stored context)");
    std::fwrite(payload->data(), 1, payload->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace vyk
