#pragma once
// `ring` (alias `ask`): send a message and wait for one answer.

#include <chrono>
#include <optional>
#include <string>

#include "sys/result.h"

namespace vyk {

// How long `ring` waits for the answer.
inline constexpr std::chrono::seconds kRingWait{120};

// Registers a listener for `perch`, sends `body` to `target` with `perch` as the sender, and waits
// up to `wait` for one message to `perch`, over TCP or in its spool; returns its body, or nothing
// on time-out (or when a termination signal arrived, see `install_ring_signals`). A `temporary`
// perch leaves nothing behind: its registry row and its directory are removed. Errors: the
// listener's bind failure, or the delivery's reason when the message could neither be sent nor
// spooled.
Result<std::optional<std::string>> ring_and_wait(const std::string& target, const std::string& perch,
                                                 const std::string& body, std::chrono::milliseconds wait,
                                                 bool temporary);

// Makes SIGINT, SIGTERM and SIGHUP end the wait instead of the process, so the temporary perch is
// still cleaned up.
void install_ring_signals();
// The termination signal that arrived, 0 for none.
int ring_signal_received();

}  // namespace vyk
