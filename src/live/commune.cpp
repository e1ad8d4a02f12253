#include "live/commune.h"

#include <cstdio>

#include <fmt/format.h>

#include "messaging/deliver.h"
#include "messaging/event.h"
#include "messaging/frame.h"
#include "messaging/spool.h"
#include "perch/agent_ids.h"
#include "perch/paths.h"
#include "sys/fatal.h"
#include "sys/text.h"
#include "sys/time.h"

namespace vyk {

std::string commune_envelope(std::string_view timestamp, const Stamp& stamp, std::string_view body) {
    return fmt::format("<EVENT type=\"commune\" timestamp=\"{}\"{}>{}</EVENT>", timestamp, event_attrs(stamp),
                       event_body_escape(body));
}

Result<CommuneOutcome> commune_result(std::string_view self_id, std::string_view body) {
    const std::string trimmed = trim_white_space(body);
    if (trimmed.empty()) return fail(std::string("empty commune body"));
    const std::string psyche = std::string(self_id) + "-psyche";
    const std::string envelope = commune_envelope(format_timestamp(), stamp(), trimmed);
    const auto not_delivered = [&](std::string_view reason) {
        return fail(fmt::format("commune not delivered to {}: {}", psyche, reason));
    };
    const bool live = is_perch_reachable(psyche);
    if (!live && !info_json_exists(psyche))
        return fail(fmt::format("NO_PERCH:{} has no perch (start a live session first)", psyche));
    // Escaping can make the envelope up to four times the body: refused whole, never cut.
    if (envelope.size() > kMaxFrameBytes)
        return not_delivered(fmt::format("Message too large: {} bytes", envelope.size()));

    // What the outcome says is the road the envelope took: a reachable psyche whose poll has ended
    // gets it in its spool.
    bool sent = false;
    if (live) {
        DeliveryOutcome d;
        if (!run_guarded([&] { d = deliver_body_reported(psyche, "", envelope); }))
            d = {DeliveryPath::failed, "the delivery stopped"};
        if (d.path == DeliveryPath::failed) return not_delivered(d.reason);
        sent = d.path == DeliveryPath::sent;
    } else if (auto s = spool_message(psyche, "", envelope, vykery_dir()); !s) {
        return not_delivered(s.error());
    }
    touch_last_commune_epoch(self_id);
    // The commune went out: a list that cannot be updated is said, not a failure of it.
    if (auto st = agent_ids::bump(self_id, BumpKind::Commune); !st) std::fprintf(stderr, "WARNING: %s\n", st.error().c_str());
    return CommuneOutcome{psyche, sent};
}

}  // namespace vyk
