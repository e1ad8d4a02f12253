#include "messaging/client.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "messaging/delivery_clocks.h"
#include "messaging/frame.h"
#include "messaging/peer_user.h"
#include "sys/budget.h"

namespace vyk {
namespace {

// The sender gives up on the connection: closed with a reset, which the listener can tell from
// our half-close, so it never hands on a frame whose sender keeps (spools) the message itself.
Status give_up(int fd, std::string why) {
    const linger reset{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return fail(std::move(why));
}

}  // namespace

std::optional<sockaddr_in> parse_loopback_address(std::string_view text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(0, colon));
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(value));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return std::nullopt;
    if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    return addr;
}

Result<Fd> connect_with_timeout(const sockaddr_in& addr) {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) return fail(std::string(std::strerror(errno)));
    // Set before the connect: the listener wakes as the connection is made, and every call
    // between that and the frame's write makes it more likely to find nothing to read yet and
    // sleep again.
    const timeval tv{static_cast<time_t>(kSenderWait.count() / 1000),
                     static_cast<suseconds_t>(kSenderWait.count() % 1000 * 1000)};
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // One frame in one write, then the half-close: nothing is gained by holding segments back.
    const int one = 1;
    (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return fail(std::string(std::strerror(errno)));
        const auto ready =
            wait_fd(sock.get(), POLLOUT, budget_deadline(std::chrono::steady_clock::now() + kConnectTimeout));
        if (!ready) return fail(ready.error());
        if (!*ready) return fail("connect timed out");
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) return fail(std::string(std::strerror(err)));
    }
    return sock;
}

// D1 and D2: only the listener's clean close says the frame was handed on; anything else, out of
// time included, resets the connection and leaves the message to us.
Status await_listener_close(int fd) {
    if (::shutdown(fd, SHUT_WR) != 0) return give_up(fd, std::strerror(errno));
    const auto deadline = budget_deadline(std::chrono::steady_clock::now() + kSenderWait);
    char buf[256];
    for (;;) {
        const auto ready = wait_fd(fd, POLLIN, deadline);
        if (!ready) return give_up(fd, ready.error());
        if (!*ready) return give_up(fd, "it was not taken in time");
        const ssize_t r = retry_eintr([&] { return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT); });
        if (r == 0) return {};
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r < 0) return give_up(fd, std::strerror(errno));
    }
}

Status send_frame(const sockaddr_in& addr, std::string_view address_text, std::string_view from,
                  std::string_view body) {
    auto conn = connect_with_timeout(addr);
    if (!conn) return fail(fmt::format("connect to {} failed: {}", address_text, conn.error()));
    // Asked once connected: a listener that went away since is gone from our connection too.
    if (auto ours = listener_is_our_user(addr, address_text); !ours) return ours;
    // A timed-out write leaves a partial frame, which the listener drops as an early end: spooling
    // it then cannot deliver it twice.
    const auto write_by = budget_deadline(std::chrono::steady_clock::now() + kSenderWait);
    if (auto s = write_message(conn->get(), from, body, write_by); !s)
        return fail(fmt::format("write to {} failed: {}", address_text, s.error()));
    if (auto s = await_listener_close(conn->get()); !s) {
        // The reset goes out before the caller spools the message, so the listener, should it
        // look at the connection now, already sees that this sender keeps it.
        conn->reset();
        return fail(fmt::format("listener dropped the frame: {}", s.error()));
    }
    return {};
}

}  // namespace vyk
