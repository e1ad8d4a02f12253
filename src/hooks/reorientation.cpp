/*
 * On SessionStart, decides whether a cleared or compacted session of a self perch gets
 * reorientation text. For a live perch with a known prior session id, it also sends a
 * fire-echo-commune message to that perch's psyche. The perch is found through VYK_SESSION_ID,
 * falling back to the host process, and the message body is built only from a prior id shaped like
 * a UUID.
 */
#include "hooks/reorientation.h"

#include <cstdio>

#include "hooks/hook_input.h"
#include "hooks/hook_output.h"
#include "hooks/resume.h"
#include "messaging/deliver.h"
#include "messaging/event.h"
#include "perch/paths.h"
#include "perch/record.h"
#include "sys/env.h"
#include "sys/fatal.h"

namespace vyk {

SourceInput parse_source_input(const HookInput& input) {
    // Both keys come from one pass over the input, and the result's indexes follow the order of
    // the keys.
    auto f = input.step({InputKey::source, InputKey::agent_type});
    return {std::move(f[0]), std::move(f[1])};
}

bool inject_reorientation_if_needed(const HookInput& input, const std::optional<std::string>& prior_session_id,
                                    std::string& out) {
    const SourceInput src = parse_source_input(input);
    if (src.agent_type) return false;
    if (env_present("CLAUDE_CODE_TEAM_NAME")) return false;
    // Only "clear" and "compact" go on; any other source, or none, leaves `out` untouched and
    // returns false.
    if (src.source != "clear" && src.source != "compact") return false;
    const auto id = resolve_agent_id_for_reorientation();
    if (!id) return false;
    const auto info = read_info_file(info_file(*id));
    // An unreadable record still gets reorientation, but as not live, so no echo commune is fired.
    const bool live = info && info->state == PerchState::Live;
    out += resume::inject_reorientation(*id, live);
    if (live && prior_session_id) dispatch_fire_echo_commune(*id, *prior_session_id, *src.source);
    return true;
}

std::optional<std::string> resolve_agent_id_for_reorientation() {
    // Read-only: SessionStart has just stored the new session id in this perch, and a stale
    // VYK_SESSION_ID must not write it back.
    if (const auto session = env_nonempty("VYK_SESSION_ID"))
        if (auto id = lookup_perch_by_session(*session)) return id;
    return find_perch_by_parent_pid();
}

// For example, source "clear" gives the prefix, then the id, then " forward_to_self=true
// source=clear". A prior id of the wrong shape yields nothing, and the caller then skips the
// message.
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session_id, std::string_view source) {
    if (!is_claude_uuid_shape(prior_session_id)) return std::nullopt;
    std::string body(FIRE_ECHO_COMMUNE_NOW_PREFIX);
    body += prior_session_id;
    body += " forward_to_self=true source=";
    body += source;
    return body;
}

bool is_claude_uuid_shape(std::string_view text) {
    // The 8-4-4-4-12 layout: hyphens at 8, 13, 18 and 23, hex digits of either case elsewhere.
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_session_id, std::string_view source) {
    const auto body = build_fire_echo_commune_body(prior_session_id, source);
    if (!body) {
        std::fputs("[FIRE-EC] malformed prior_session, skipping\n", stderr);
        return;
    }
    // The recipient is "<self_id>-psyche" and the sender is the perch itself; a delivery failure,
    // a fatal stop included, is swallowed.
    const std::string psyche = std::string(self_id) + "-psyche";
    (void)run_guarded([&] { deliver_body(psyche, self_id, *body); });
}

}  // namespace vyk
