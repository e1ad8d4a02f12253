#include "sys/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "sys/fd.h"

namespace vyk {
namespace {

constexpr uint32_t kSeq = 1;
constexpr auto kAnswerBound = std::chrono::seconds(1);

struct Request {
    nlmsghdr head;
    inet_diag_req_v2 req;
};

// Asks the kernel for the one socket named by `id` (an exact lookup, not a dump) and returns its
// entry as the kernel reports it.
Result<inet_diag_msg> ask(const inet_diag_sockid& id) {
    Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl) return fail(std::string(std::strerror(errno)));
    Request r{};
    r.head.nlmsg_len = sizeof r;
    r.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.head.nlmsg_flags = NLM_F_REQUEST;
    r.head.nlmsg_seq = kSeq;
    r.req.sdiag_family = AF_INET;
    r.req.sdiag_protocol = IPPROTO_TCP;
    r.req.idiag_states = ~0u;
    r.req.id = id;
    r.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (retry_eintr([&] {
            return ::sendto(nl.get(), &r, sizeof r, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        }) < 0)
        return fail(std::string(std::strerror(errno)));
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = retry_eintr([&] { return ::recv(nl.get(), buf, sizeof buf, MSG_DONTWAIT); });
    if (n < 0 && errno == EAGAIN) {
        // The kernel answers within the send; the bound only keeps one that does not from holding us.
        const auto ready = wait_fd(nl.get(), POLLIN, std::chrono::steady_clock::now() + kAnswerBound);
        if (!ready) return fail(ready.error());
        if (!*ready) return fail("no answer from the kernel");
        n = retry_eintr([&] { return ::recv(nl.get(), buf, sizeof buf, MSG_DONTWAIT); });
    }
    if (n < 0) return fail(std::string(std::strerror(errno)));
    nlmsghdr head;
    if (static_cast<size_t>(n) < sizeof head) return fail("short answer from the kernel");
    std::memcpy(&head, buf, sizeof head);
    if (head.nlmsg_len > static_cast<size_t>(n) || head.nlmsg_seq != kSeq) return fail("unexpected answer from the kernel");
    if (head.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr err;
        if (head.nlmsg_len < NLMSG_LENGTH(sizeof err)) return fail("short answer from the kernel");
        std::memcpy(&err, buf + NLMSG_HDRLEN, sizeof err);
        if (err.error == -ENOENT) return fail("no such socket");
        return fail(std::string(std::strerror(-err.error)));
    }
    inet_diag_msg msg;
    if (head.nlmsg_type != SOCK_DIAG_BY_FAMILY || head.nlmsg_len < NLMSG_LENGTH(sizeof msg))
        return fail("unexpected answer from the kernel");
    std::memcpy(&msg, buf + NLMSG_HDRLEN, sizeof msg);
    return msg;
}

SocketEntry entry_of(const inet_diag_msg& m) { return {m.idiag_uid, m.idiag_inode, m.idiag_state}; }

}  // namespace

Result<SocketEntry> tcp_socket_entry(const sockaddr_in& local, const sockaddr_in& remote) {
    inet_diag_sockid id{};
    id.idiag_sport = local.sin_port;
    id.idiag_src[0] = local.sin_addr.s_addr;
    id.idiag_dport = remote.sin_port;
    id.idiag_dst[0] = remote.sin_addr.s_addr;
    auto m = ask(id);
    if (!m) return fail(m.error());
    // With no connection of these addresses the kernel's lookup falls through to a listener on the
    // local address: that is not the socket asked for.
    if (m->idiag_state == TCP_LISTEN || m->id.idiag_sport != id.idiag_sport || m->id.idiag_dport != id.idiag_dport ||
        m->id.idiag_src[0] != id.idiag_src[0] || m->id.idiag_dst[0] != id.idiag_dst[0])
        return fail("no such socket");
    return entry_of(*m);
}

Result<SocketEntry> tcp_listener_entry(const sockaddr_in& local) {
    // No connection comes from 0.0.0.0:0, so the lookup goes on to the listener of `local`.
    inet_diag_sockid id{};
    id.idiag_sport = local.sin_port;
    id.idiag_src[0] = local.sin_addr.s_addr;
    auto m = ask(id);
    if (!m) return fail(m.error());
    if (m->idiag_state != TCP_LISTEN || m->id.idiag_sport != id.idiag_sport ||
        (m->id.idiag_src[0] != id.idiag_src[0] && m->id.idiag_src[0] != htonl(INADDR_ANY)))
        return fail("no such socket");
    return entry_of(*m);
}

}  // namespace vyk
