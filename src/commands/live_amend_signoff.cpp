// `live amend-signoff SELF_ID MESSAGE...`: appends a post-signoff amendment to the stored context.

#include "commands/handlers.h"
#include "commands/report.h"
#include "live/context.h"

namespace vyk {

int handle(const live_cmd::AmendSignoff& c) {
    if (auto r = amend_signoff_result(c.self_id, join_words(c.message)); !r) return report_failure(r.error());
    return 0;
}

}  // namespace vyk
