#pragma once
// What `_spine-wrapper` and `_touch-wrapper` share before their loop: the id pair check and the
// environment they leave behind.

#include <chrono>
#include <optional>
#include <string>

namespace vyk {

// How long a Spine or Touch waits for a predecessor that is still ending to let go of its lock.
inline constexpr std::chrono::seconds kSupervisorLockWait{5};

// The Self id S of a pair "<S>-spine", "<S>-touch"; else prints "INVALID_ID:<id>" (the first id
// of the pair that is at fault) on stderr and gives nothing. Touches no file.
std::optional<std::string> supervisor_self_checked(const std::string& spine, const std::string& touch);

// Unsets VYK_SESSION_ID, QEL_WRAPPER_HANDOFF and VYK_UNDER_WRAPPER: a supervisor belongs to no
// host session and is no wrapper's successor, and neither are the processes it starts.
void leave_session_environment();

}  // namespace vyk
