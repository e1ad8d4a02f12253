#pragma once
// A commune: Self's communal update to its own psyche, one commune envelope delivered at once when
// the psyche is reachable or left in its spool, after which Self's commune cursor and its entry in
// the project's agent-id list move.

#include <string>
#include <string_view>

#include "sys/result.h"
#include "tracked/stamp.h"

namespace vyk {

struct CommuneOutcome {
    std::string psyche_id;
    bool delivered_live = false;  // read by the psyche's listener; false: left in its spool
};

// <EVENT type="commune" timestamp="{}"{}>{}</EVENT>: the timestamp as it is, the stamp's EVENT
// attributes, the body escaped with `event_body_escape`.
std::string commune_envelope(std::string_view timestamp, const Stamp& stamp, std::string_view body);

// Communes `body` (trimmed) from Self `self_id` (validated by the caller) to "<id>-psyche".
// Errors: "empty commune body"; "NO_PERCH:{psyche} has no perch (start a live session first)";
// "commune not delivered to {psyche}: {reason}" when the envelope could be neither sent nor
// spooled (or is larger than a frame). On an error the cursor and the agent-id list stay.
Result<CommuneOutcome> commune_result(std::string_view self_id, std::string_view body);

}  // namespace vyk
