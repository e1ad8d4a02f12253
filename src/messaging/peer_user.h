#pragma once
// The home and every listener belong to one user: a listener serves, and a sender writes to, only
// a socket of its own user. Who holds the other end is asked of the kernel (`sys/socket_owner`);
// an answer that cannot be had refuses, as another user's socket does.

#include <netinet/in.h>

#include <cstdint>
#include <string_view>

#include "sys/result.h"
#include "sys/socket_owner.h"

namespace vyk {

// Ok when `entry` is a socket still held by a process of the user `uid`; else why not, the socket
// named by `what`: "<what> belongs to another user (uid N)", "<what> is held by no process" (a
// socket its process closed or died holding, a time-wait or request entry: the kernel reports
// uid 0 for those, which says nothing), "cannot tell whose <what> is: <error>".
Status held_by_user(const Result<SocketEntry>& entry, uint32_t uid, std::string_view what);

// The sending socket of the accepted connection `conn` is one of our own user's.
Status sender_is_our_user(int conn);

// The listener that a connection to `addr` (shown as `address_text`) reaches is one of our own
// user's.
Status listener_is_our_user(const sockaddr_in& addr, std::string_view address_text);

}  // namespace vyk
