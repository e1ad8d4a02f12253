#pragma once
// Who holds a loopback TCP socket, as the kernel's socket diagnostics tell it (NETLINK_SOCK_DIAG):
// one exact lookup by the socket's addresses per question, never a scan of every socket.

#include <netinet/in.h>

#include <cstdint>

#include "sys/result.h"

namespace vyk {

// One TCP socket as the kernel reports it.
struct SocketEntry {
    // The user that made the socket. The kernel says 0 as well for an entry no process holds (a
    // connection not accepted yet, a time-wait entry), so it means something only with `inode`.
    uint32_t uid = 0;
    // The socket's inode; 0 when no process holds it: a connection still in a listener's queue, a
    // socket its process has closed (or died holding), a time-wait or request entry.
    uint32_t inode = 0;
    uint8_t state = 0;  // TCP_ESTABLISHED, TCP_LISTEN, … (netinet/tcp.h)
};

// The IPv4 TCP socket whose local address is `local` and remote address `remote`. An error when
// there is none ("no such socket") or the kernel cannot be asked (the system's own message).
Result<SocketEntry> tcp_socket_entry(const sockaddr_in& local, const sockaddr_in& remote);

// The listening IPv4 TCP socket that a connection to `local` reaches (bound to its address or to
// any address, on its port). Errors as for `tcp_socket_entry`.
Result<SocketEntry> tcp_listener_entry(const sockaddr_in& local);

}  // namespace vyk
