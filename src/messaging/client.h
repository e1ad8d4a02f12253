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

// Connects to `addr` within 2 s; the socket has 5 s send and receive time-outs and TCP_NODELAY.
Result<Fd> connect_with_timeout(const sockaddr_in& addr);

// After the frame, half-closes `fd` and waits (at most 5 s, or what is left of a hook's budget)
// for the listener to close its end. Only a clean close means the frame was taken (handed on by
// the listener); a reset, or no close in time ("it was not taken in time"), means it was not, and
// the connection is then set to close with a reset, which tells the listener that we keep it.
Status await_listener_close(int fd);

// Sends one frame from `from` with `body` to the listener at `addr`: connect, make sure the
// listener is our own user's, write, wait for the close. The error names the failed step
// ("connect to …", "the listener at … belongs to another user …" and the other refusals of
// `held_by_user`, "write to …", "listener dropped …").
Status send_frame(const sockaddr_in& addr, std::string_view address_text, std::string_view from,
                  std::string_view body);

}  // namespace vyk
