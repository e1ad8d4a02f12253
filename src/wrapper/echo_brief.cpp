/*
 * Builds echo_commune envelopes and sends each non-empty brief to the psyche, then to Self when
 * asked. The sender is always "<self_id>-psyche", and both deliveries carry the same envelope
 * text.
 */
#include "wrapper/echo_brief.h"

#include "messaging/event.h"

namespace vyk {

std::string compose_echo_commune(std::string_view sender, std::string_view timestamp, const Stamp& stamp,
                                 std::string_view note, std::string_view body) {
    std::string out = "<EVENT type=\"echo_commune\" from=\"";
    out += event_attr_escape(sender);
    out += "\" timestamp=\"";
    out += event_attr_escape(timestamp);
    out += '"';
    // The stamp's attributes sit between timestamp and note, exactly as event_attrs renders them.
    out += event_attrs(stamp);
    out += " note=\"";
    out += event_attr_escape(note);
    out += "\">";
    out += event_body_escape(body);
    out += "</EVENT>";
    return out;
}

void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& contents, std::string_view timestamp,
                              const Stamp& stamp, bool forward_to_self, const DeliverToPsyche& deliver_to_psyche,
                              const DeliverToSelf& deliver_to_self) {
    // The sender always follows from the Self id; the psyche id only names the target.
    const std::string sender = std::string(self_id) + "-psyche";
    const std::string psyche(psyche_id), self(self_id);
    for (const auto& content : contents) {
        if (content.empty()) continue;
        const std::string envelope = compose_echo_commune(sender, timestamp, stamp, ECHO_COMMUNE_NOTE, content);
        // The psyche always receives an envelope before Self receives its copy.
        deliver_to_psyche(psyche, envelope);
        if (forward_to_self) deliver_to_self(self, sender, envelope);
    }
}

}  // namespace vyk
