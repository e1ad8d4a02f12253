/*
 * Carries out a Self's signoff. When the psyche's ready marker stands and a wrapper runs, it
 * composes the init_signoff envelope and delivers it to the psyche. Only a delivery that did not
 * fail updates the last-commune time and appends the session's "signoff" row. Whatever became of
 * the psyche, Self's poll is then ended and its perch markers cleared, so every call returns
 * signed_off true.
 */
#include "live/signoff.h"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "live/running_wrapper.h"
#include "messaging/deliver.h"
#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/stop.h"
#include "perch/wrapper_state.h"
#include "sys/fatal.h"
#include "sys/time.h"
#include "tracked/sessions_log.h"

namespace vyk {
namespace fs = std::filesystem;

std::string compose_init_signoff_payload(std::string_view timestamp, const Stamp& stamp,
                                         const std::optional<std::string>& final_message) {
    std::string body = "Signoff initiated by Self";
    // The final message is appended as it stands, with no escaping, after the fixed body text.
    if (final_message) body += "<br><br>FINAL COMMUNE:<br>" + *final_message;
    return fmt::format("<EVENT type=\"init_signoff\" timestamp=\"{}\"{}>{}</EVENT>", timestamp, event_attrs(stamp),
                       body);
}

void emit_signoff_trigger(std::string_view self_id, std::string_view psyche_id) {
    const auto state = read_wrapper_state(psyche_id);
    // Without a published session uuid there is no session to name, so no row is written rather
    // than one with an empty uuid.
    if (!state || state->session_uuid.empty()) {
        std::fprintf(stderr,
                     "WARNING: wrapper-state.json missing or empty session_uuid for signoff of %.*s; sessions.log "
                     "row skipped\n",
                     static_cast<int>(self_id.size()), self_id.data());
        return;
    }
    if (auto r = append_session_entry(self_id, state->session_uuid, "signoff"); !r)
        std::fprintf(stderr, "WARNING: sessions log signoff append failed for %.*s: %s (continuing)\n",
                     static_cast<int>(self_id.size()), self_id.data(), r.error().text().c_str());
}

Result<SignoffOutcome> signoff_result(std::string_view id, bool has_psyche,
                                      const std::optional<std::string>& final_message) {
    if (has_psyche) {
        // The psyche's id is Self's id with "-psyche" appended, so "abc" gives "abc-psyche".
        const std::string psyche = std::string(id) + "-psyche";
        std::error_code ec;
        // A marker left by a killed wrapper readies nothing: the next start would discard the
        // envelope as stale, final commune and all.
        if (fs::exists(ready_file(psyche), ec) && running_wrapper_pid(id)) {
            const std::string envelope = compose_init_signoff_payload(format_timestamp(), stamp(), final_message);
            DeliveryOutcome d;
            // When run_guarded returns false the delivery counts as failed, so the warning branch
            // below handles it like any other lost envelope.
            if (!run_guarded([&] { d = deliver_body_reported(psyche, "", envelope); }))
                d = {DeliveryPath::failed, "the delivery stopped"};
            if (d.path == DeliveryPath::failed) {
                // Nothing asked the psyche to end: its cursor and its sessions log stay as they are.
                std::fprintf(stderr, "WARNING: init_signoff not delivered to %s: %s; the psyche goes on\n",
                             psyche.c_str(), d.reason.c_str());
            } else {
                touch_last_commune_epoch(id);
                emit_signoff_trigger(id, psyche);
            }
        } else if (final_message) {
            std::fprintf(stderr, "WARNING: final commune not delivered (%s not ready); use `live amend-signoff`\n",
                         psyche.c_str());
        }
    }
    (void)end_perch_poll(id);
    clear_perch_markers(perch_dir(id));
    return SignoffOutcome{true, has_psyche};
}

}  // namespace vyk
