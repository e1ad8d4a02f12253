// `live suppress-drift SELF_ID PROJECT`: silences the drift directive for the pair.

#include "commands/handlers.h"
#include "commands/report.h"
#include "live/drift.h"

namespace vyk {

int handle(const live_cmd::SuppressDrift& c) {
    if (auto r = suppress_drift_result(c.self_id, c.project); !r) return report_failure(r.error());
    return 0;
}

}  // namespace vyk
