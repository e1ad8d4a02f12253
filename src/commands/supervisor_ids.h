#pragma once
// What `_spine-wrapper` and `_touch-wrapper` share before their loop: the id pair check and the
// environment they leave behind.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "sys/fd.h"

namespace vyk {

// How long a Spine or Touch waits for a predecessor that is still ending to let go of its lock.
inline constexpr std::chrono::seconds kSupervisorLockWait{5};

// The Self id S of a pair "<S>-spine", "<S>-touch"; else prints "INVALID_ID:<id>" (the first id
// of the pair that is at fault) on stderr and gives nothing. Touches no file.
std::optional<std::string> supervisor_self_checked(const std::string& spine, const std::string& touch);

// The start-up of `command` (`_spine-wrapper`, `_touch-wrapper`) for the pair: the ids checked
// (nothing touched when refused: exit 2), the stop signals installed, the session's variables
// unset, and `lock_file` in the perch of `perch_id` taken within kSupervisorLockWait (else one line
// naming `role` and exit 1). Gives the Self id and keeps the lock in `lock`, or sets `exit_code`.
std::optional<std::string> supervisor_start(std::string_view command, std::string_view role, const std::string& spine,
                                            const std::string& touch, const std::string& perch_id,
                                            std::string_view lock_file, Fd& lock, int& exit_code);

// Unsets VYK_SESSION_ID, QEL_WRAPPER_HANDOFF and VYK_UNDER_WRAPPER: a supervisor belongs to no
// host session and is no wrapper's successor, and neither are the processes it starts.
void leave_session_environment();

}  // namespace vyk
