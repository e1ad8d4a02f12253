// `live psyche-download [SELF_ID]`: prints the agent's saved memory; without an id, the live agent
// of this session.

#include <cstdio>
#include <string>

#include "commands/handlers.h"
#include "commands/live_self.h"
#include "commands/report.h"
#include "live/context.h"
#include "live/download.h"
#include "perch/id_validate.h"

namespace vyk {

int handle(const live_cmd::PsycheDownload& c) {
    std::string id;
    if (c.self_id) {
        if (auto v = validate_self_id(*c.self_id); !v) return report_failure(v.error().token());
        id = *c.self_id;
    } else {
        const auto own = own_live_perch();
        if (!own) return report_failure(kNoLivePerch);
        id = *own;
    }
    const auto payload = download_payload(id);
    if (!payload) return report_failure(std::string(NO_CONTEXT_PREFIX) + id + " (no stored context)");
    std::fwrite(payload->data(), 1, payload->size(), stdout);
    return 0;
}

}  // namespace vyk
