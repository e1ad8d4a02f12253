#pragma once
// Sending a message to a perch: one frame to its registered loopback listener, else a row in its
// spool (D1, D2 in docs/delivery.md). `deliver_body` is best effort and silent;
// `deliver_body_reported` says what happened.

#include <string>
#include <string_view>

namespace vyk {

enum class DeliveryPath {
    sent,     // the listener handed the frame on (its clean close)
    spooled,  // the message waits in the target's spool
    failed,   // neither: `reason` says why
};

struct DeliveryOutcome {
    DeliveryPath path = DeliveryPath::failed;
    std::string reason;  // why TCP was skipped or failed (spooled), or why nothing worked (failed)
};

// Delivers `body` from `from` (empty: anonymous) to `target`: over TCP when a live listener is
// registered, else into the target's spool. A body above 16777216 bytes is refused
// ("Message too large: {} bytes").
DeliveryOutcome deliver_body_reported(std::string_view target, std::string_view from, std::string_view body);

// `deliver_body_reported` with the outcome dropped.
void deliver_body(std::string_view target, std::string_view from, std::string_view body);
void deliver_body_anonymous(std::string_view target, std::string_view body);

// True when the perch's "info.json" exists.
bool info_json_exists(std::string_view id);
// True when the perch has its "ready" marker and its recorded process (a text pid counts as
// alive), or failing that its recorded parent, is alive.
bool is_perch_reachable(std::string_view id);

}  // namespace vyk
