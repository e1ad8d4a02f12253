/*
 * Delivers a message body to a perch over a loopback TCP connection, and falls back to the spool
 * whenever direct delivery cannot be confirmed. `deliver_body_reported` looks up the target's
 * registration, checks its address and listener pid, connects with a timeout, writes one frame and
 * waits for the listener to close. Every failure after the first size check goes through
 * `spool_instead`, which reports "spooled", or "failed" if spooling fails too. The wrappers drop
 * the outcome. `is_perch_reachable` and `info_json_exists` answer from the perch's files alone.
 */
#include "vyk/send.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/vykery.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds the wait for a non-blocking connect to complete.
constexpr auto kConnectTimeout = 2s;
// Used for the socket send and receive timeouts, the frame write deadline and the wait for the
// listener to close.
constexpr auto kIoTimeout = 5s;

// "a.b.c.d:port" on the IPv4 loopback network; anything else does not parse (no name lookup).
std::optional<sockaddr_in> parse_loopback_address(std::string_view text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(0, colon));
    const std::string_view port = text.substr(colon + 1);
    // At most five digits keeps the accumulated value small enough for `unsigned` before the range
    // check below, which rejects 0 and anything above 65535.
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
    // The socket is non-blocking so that `connect` returns at once and `poll` can bound the wait.
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) return fail(std::string(std::strerror(errno)));
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // EINPROGRESS means the connect is still pending; any other errno is an immediate failure.
        if (errno != EINPROGRESS) return fail(std::string(std::strerror(errno)));
        pollfd p{sock.get(), POLLOUT, 0};
        int n;
        do {
            // After EINTR the poll is retried, and each retry starts the full two seconds again.
            n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count()));
        } while (n < 0 && errno == EINTR);
        if (n == 0) return fail("connect timed out");
        if (n < 0) return fail(std::string(std::strerror(errno)));
        int err = 0;
        socklen_t len = sizeof err;
        // A socket becoming writable does not mean the connect succeeded; SO_ERROR holds the
        // result. If `getsockopt` itself fails, its own errno is reported.
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) return fail(std::string(std::strerror(err)));
    }
    const timeval tv{static_cast<time_t>(std::chrono::seconds(kIoTimeout).count()), 0};
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // One frame in one write, then the half-close: nothing is gained by holding segments back.
    const int one = 1;
    (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return sock;
}

// After the frame, half-close and wait for the listener to close its end: a listener that
// read the frame closes cleanly, one that went away with our connection still queued resets
// it. Only the reset says the frame was lost; a listener that is merely slow still has it.
Status await_listener_close(int fd) {
    // Half-closing marks the end of the frame for the listener, while our read side stays open to
    // see how the listener closes.
    if (::shutdown(fd, SHUT_WR) != 0) return fail(std::string(std::strerror(errno)));
    const auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
    char buf[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Running out of time counts as success: a slow listener still holds the frame.
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // A poll timeout or a poll error also returns success.
        if (n <= 0) return {};
        const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // End of stream means a clean close, so the frame was read.
        if (r == 0) return {};
        // Any bytes received are discarded and the loop goes on; only a real `recv` error, such as
        // a reset, fails.
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r < 0) return fail(std::string(std::strerror(errno)));
    }
}

// The reason is kept in both outcomes, for example "no listener registered; spool failed:
// <error>".
DeliveryOutcome spool_instead(std::string_view target, std::string_view from, std::string_view body,
                              const fs::path& dir, std::string reason) {
    if (auto s = spool_message(target, from, body, dir); !s)
        return {DeliveryPath::failed, fmt::format("{}; spool failed: {}", reason, s.error())};
    return {DeliveryPath::spooled, std::move(reason)};
}

}  // namespace

DeliveryOutcome deliver_body_reported(std::string_view target, std::string_view from, std::string_view body) {
    // This check is on the body alone and fails without spooling. The later check on the encoded
    // frame, which includes the sender, spools instead.
    if (body.size() > kMaxFrameBytes) return {DeliveryPath::failed, fmt::format("Message too large: {} bytes", body.size())};
    const fs::path dir = vykery_dir();
    const auto reg = lookup_registration(target, dir);
    if (!reg) return spool_instead(target, from, body, dir, "no listener registered");
    const std::string& address = reg->address;
    const auto addr = parse_loopback_address(address);
    if (!addr) return spool_instead(target, from, body, dir, fmt::format("unusable address {}", address));
    // A dead listener's port may since belong to another perch: never connect to it. A pid we
    // cannot read is unknown, not dead.
    const auto pid = reg->pid;
    // A registration with no pid skips this check and goes straight on to connect.
    if (pid && !is_process_alive(*pid)) {
        (void)unregister_if_pid(target, *pid, dir);
        return spool_instead(target, from, body, dir, fmt::format("listener process {} is gone", *pid));
    }
    if (encoded_payload_size(from, body) > kMaxFrameBytes)
        return spool_instead(target, from, body, dir, "frame too large for the listener");
    auto conn = connect_with_timeout(*addr);
    if (!conn) {
        // Liveness is checked again because the listener may have died between the first check and
        // the connect; in that case its row is removed.
        if (pid && !is_process_alive(*pid)) (void)unregister_if_pid(target, *pid, dir);
        return spool_instead(target, from, body, dir, fmt::format("connect to {} failed: {}", address, conn.error()));
    }
    // A timed-out write leaves a partial frame, which the listener drops as an early end: spooling
    // it then cannot deliver it twice.
    if (auto s = write_message(conn->get(), from, body, std::chrono::steady_clock::now() + kIoTimeout); !s)
        return spool_instead(target, from, body, dir, fmt::format("write to {} failed: {}", address, s.error()));
    if (auto s = await_listener_close(conn->get()); !s)
        return spool_instead(target, from, body, dir, fmt::format("listener dropped the frame: {}", s.error()));
    // Reached only after a clean close by the listener or after the wait ran out.
    return {DeliveryPath::sent, ""};
}

// The outcome is discarded, so delivery failures are silent here.
void deliver_body(std::string_view target, std::string_view from, std::string_view body) {
    (void)deliver_body_reported(target, from, body);
}

// Sends with an empty sender.
void deliver_body_anonymous(std::string_view target, std::string_view body) { deliver_body(target, "", body); }

bool info_json_exists(std::string_view id) {
    std::error_code ec;
    return fs::exists(info_file(id), ec);
}

// The ready marker is required. After that the result is true when the recorded pid cannot be read
// or is alive; otherwise it depends on the recorded parent pid. For example, a dead listener whose
// parent is still alive counts as reachable.
bool is_perch_reachable(std::string_view id) {
    std::error_code ec;
    if (!fs::exists(ready_file(id), ec)) return false;
    const fs::path dir = perch_dir(id);
    const auto pid = get_pid_from_info(dir);
    if (!pid || is_process_alive(*pid)) return true;
    const auto parent = get_parent_pid_from_info(dir);
    return parent && is_process_alive(*parent);
}

}  // namespace vyk
