#pragma once
// Session cleanup (`cleanup-session`, the host's SessionEnd hook): every perch whose record names
// the ended session has its poll ended (the one holding its lock, `perch/poll_hold`) and is
// removed (a working perch, or a record that does not parse) or soft-stopped (the others); psyche
// perches are left to their wrapper.

#include <optional>
#include <string>
#include <string_view>

namespace vyk {

// Cleans up after the session `session_id`; without one, after VYK_SESSION_ID's (set and valid
// text), else after `fallback_session_id`'s, which matches no perch. An empty id matches none.
// Deletes the session cache first. Prints one status line per perch acted on; never fails.
void run_cleanup_session(const std::optional<std::string>& session_id);

// `cleanup-session [SESSION_ID]` as the host runs it: without an argument the session is the
// `session_id` of the hook input on stdin when it has one, and an input whose `reason` is "clear"
// changes nothing (the session goes on under a new id, to which SessionStart moves its perches).
void run_cleanup_hook(const std::optional<std::string>& argument);

// ESC "[36m", `icon`, a blank, `message`, ESC "[0m" and a line feed, on stderr.
void print_status_line(std::string_view icon, std::string_view message);

}  // namespace vyk
