/*
 * Asks the kernel's socket table whether the other end of a loopback TCP socket belongs to this
 * process's effective user. An accepted connection is looked up by its two addresses swapped, a
 * listener by its own address. Both paths end in `held_by_user`, which refuses a failed lookup, a
 * socket no process holds, or another uid.
 */
#include "messaging/peer_user.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace vyk {

Status held_by_user(const Result<SocketEntry>& entry, uint32_t uid, std::string_view what) {
    if (!entry) return fail(fmt::format("cannot tell whose {} is: {}", what, entry.error()));
    const uint8_t state = entry->state;
    // These entries are refused before the uid is compared, so their reported uid 0 can never pass
    // for root's own socket.
    if (entry->inode == 0 || state == TCP_SYN_RECV || state == TCP_TIME_WAIT || state == TCP_CLOSE)
        return fail(fmt::format("{} is held by no process", what));
    if (entry->uid != uid) return fail(fmt::format("{} belongs to another user (uid {})", what, entry->uid));
    return {};
}

Status sender_is_our_user(int conn) {
    constexpr std::string_view what = "the sending socket";
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // The lookup needs both ends of the connection, so either call failing refuses.
    if (::getsockname(conn, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
        return fail(fmt::format("cannot tell whose {} is: {}", what, std::strerror(errno)));
    // The lookup takes IPv4 addresses only. A longer address would have been cut short to fit
    // `sockaddr_in`.
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET)
        return fail(fmt::format("cannot tell whose {} is: not an IPv4 connection", what));
    // The sender's socket: its local address is our peer, its remote one our own.
    return held_by_user(tcp_socket_entry(peer, local), ::geteuid(), what);
}

Status listener_is_our_user(const sockaddr_in& addr, std::string_view address_text) {
    // The effective uid is compared, as for the sender, so a listener passes only when its owner's
    // uid equals this process's `geteuid()`.
    return held_by_user(tcp_listener_entry(addr), ::geteuid(), fmt::format("the listener at {}", address_text));
}

}  // namespace vyk
