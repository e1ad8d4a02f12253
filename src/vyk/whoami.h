#pragma once
// The perch of the current host session, as `whoami`, `stop` without an id and the live agents'
// psyche download find it.

#include <optional>
#include <string>

namespace vyk {

// The id of this session's perch: one whose `session_id` equals VYK_SESSION_ID (when set and
// non-empty), else one whose `parent_pid` is this process's host ancestor (`get_parent_pid`).
// Several matches: an online perch before an offline one (a resumed session keeps its session
// id, so an old, stopped perch may share it), a non-working perch before a sub-agent's working
// perch (sub-agents share the session and the host process), then the smallest id.
std::optional<std::string> find_session_perch();

// The failure line when there is none.
inline constexpr const char* kNoSessionPerch = "NO_PERCH: no perch for this session";

}  // namespace vyk
