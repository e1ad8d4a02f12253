#pragma once
// After the host cleared or compacted a self perch's session: the reorientation block and, for a
// live agent whose previous session is known, the echo-commune request to its psyche.

#include <optional>
#include <string>
#include <string_view>

namespace vyk {

struct HookInput;

// The keys the reorientation reads from the hook input.
struct SourceInput {
    std::optional<std::string> source;
    std::optional<std::string> agent_type;
};
SourceInput parse_source_input(const HookInput& input);

// Handles a "clear" or "compact" start of a self perch's session: appends the reorientation block
// to `out` and, for a live perch with `prior_session_id`, asks its psyche for an echo commune.
// True when it did (the SessionStart handler then stops); false, with nothing done, otherwise.
bool inject_reorientation_if_needed(const HookInput& input, const std::optional<std::string>& prior_session_id,
                                    std::string& out);
// The perch of this session, looked up without rewriting anything: the one recorded with
// VYK_SESSION_ID (when set and non-empty), else the one of this host process.
std::optional<std::string> resolve_agent_id_for_reorientation();
// FIRE_ECHO_COMMUNE_NOW_PREFIX, `prior_session_id`, " forward_to_self=true source=" and `source`;
// nothing when the id is not UUID-shaped.
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session_id, std::string_view source);
// Exactly 36 bytes, "-" at 8, 13, 18 and 23, ASCII hexadecimal digits everywhere else.
bool is_claude_uuid_shape(std::string_view text);
// Sends the echo-commune request to "<self_id>-psyche" from `self_id`, best effort; a malformed
// prior id is reported on stderr and nothing is sent.
void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_session_id, std::string_view source);

}  // namespace vyk
