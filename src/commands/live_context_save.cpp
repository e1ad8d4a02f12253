// `live context-save SELF_ID SUMMARY...`: stores and versions the agent's context.

#include "commands/handlers.h"
#include "commands/report.h"
#include "live/context.h"

namespace vyk {

int handle(const live_cmd::ContextSave& c) {
    if (auto r = context_save_result(c.self_id, join_words(c.summary)); !r) return report_failure(r.error());
    return 0;
}

}  // namespace vyk
