#pragma once
// The sending end of the loopback transport: one connection to a listening perch, one frame, and
// the wait that tells whether the listener took it.

#include <netinet/in.h>

#include <optional>
#include <string_view>

#include "sys/fd.h"
#include "sys/result.h"

namespace vyk {

// "a.b.c.d:port" on the IPv4 loopback network; anything else does not parse (no name lookup).
std::optional<sockaddr_in> parse_loopback_address(std::string_view text);

// Connects to `addr` within `kConnectTimeout`; the socket has send and receive time-outs of
// `kSenderWait` and TCP_NODELAY.
Result<Fd> connect_with_timeout(const sockaddr_in& addr);

// After the frame, half-closes `fd` and waits (`kSenderWait`, or what is left of a hook's budget)
// for the listener to close its end: only a clean close means the frame was handed on (D1 in
// docs/delivery.md). A reset, or no close in time ("it was not taken in time"), is an error, and
// the connection is then set to close with a reset, which tells the listener that we keep it (D2).
Status await_listener_close(int fd);

// Sends one frame from `from` with `body` to the listener at `addr`: connect, make sure the
// listener is our own user's, write, wait for the close. The error names the failed step
// ("connect to …", "the listener at … belongs to another user …" and the other refusals of
// `held_by_user`, "write to …", "listener dropped …").
Status send_frame(const sockaddr_in& addr, std::string_view address_text, std::string_view from,
                  std::string_view body);

}  // namespace vyk
