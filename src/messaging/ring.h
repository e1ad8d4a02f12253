#pragma once
// `ring` (alias `ask`): send a message and wait for one answer.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "sys/result.h"

namespace vyk {

// How long `ring` waits for the answer.
inline constexpr std::chrono::seconds kRingWait{120};

// Hands the answer on (prints it); true once it is out. A false answer keeps the message for the
// perch's poll and hooks and ends the wait.
using RingAnswerSink = std::function<bool(const std::string& body)>;

// Registers a listener for `perch`, sends `body` to `target` with `perch` as the sender, and waits
// up to `wait` for the answer: the first message from `target` to `perch` that came after the
// question, over TCP or in its spool. Everything else stays for the perch's own poll and hooks:
// spool rows are left as they are, and a delivery from anyone else that reaches our listener is
// spooled with its sender. A running poll's registry row, which the listener takes over for the
// wait, is put back at the end. Returns the answer once `sink` (none: accept it) took it, or
// nothing on time-out (or when a termination signal arrived, see `install_ring_signals`). A
// `temporary` perch leaves nothing behind unless messages from others wait in its spool. Errors:
// the listener's bind failure, the spool that cannot be read, the delivery's reason when the
// message could neither be sent nor spooled, an answer that the sink refused.
Result<std::optional<std::string>> ring_and_wait(const std::string& target, const std::string& perch,
                                                 const std::string& body, std::chrono::milliseconds wait,
                                                 bool temporary, const RingAnswerSink& sink = {});

// Makes SIGINT, SIGTERM and SIGHUP end the wait instead of the process, so the temporary perch is
// still cleaned up.
void install_ring_signals();
// The termination signal that arrived, 0 for none.
int ring_signal_received();

}  // namespace vyk
