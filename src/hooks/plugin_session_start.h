#pragma once
// The SessionStart hook (`plugin-session-start`): publishes the executable and the session id in
// the session's environment file, moves the new session id into this host process's perch, moves
// the session onto a newer installed version and mirrors the result into the host's settings
// (trampoline.h, settings_sync.h), then either reorients a cleared or compacted self perch's
// session or offers the agent picker on a fresh start, and ends with the session-resume blocks.
// Every step is best effort.

#include <optional>
#include <string>

namespace vyk {
struct HookInput;
}

namespace vyk::plugin_session_start {

// The whole hook: reads the hook input and returns what it prints.
std::string run();

// Appends the `VYK` and `LIVE` lines (the running executable, and it followed by " live").
void write_env_vars();
// Appends the `VYK_SESSION_ID` line with the input's `session_id`, when there is one.
void write_session_id(const HookInput& input);
// The session id recorded in the perch of this host process before this start changes it.
std::optional<std::string> snapshot_prior_session_id(const HookInput& input);
// Records the input's `session_id` in the perch of this session.
void refresh_info_json_session_id(const HookInput& input);

}  // namespace vyk::plugin_session_start
