#include "messaging/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "messaging/spool.h"
#include "perch/paths.h"
#include "perch/record.h"
#include "perch/registry.h"
#include "sys/fatal.h"
#include "sys/file_lock.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kDefaultWaitMs = 500;
// At teardown the open and queued senders have already written (or are about to): they get this
// long in all.
constexpr auto kTeardownTotalBound = 2s;

int32_t clamp_ms(int64_t ms) { return static_cast<int32_t>(std::clamp<int64_t>(ms, 0, 2147483647)); }

// The frame of `conn` has been handed on: close it cleanly, which tells the sender so.
void close_acknowledged(Fd conn) {
    if (!conn) return;
    const linger clean{0, 0};
    (void)::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &clean, sizeof clean);
}

}  // namespace

Result<Listener> Listener::bind(std::string_view id, std::chrono::milliseconds timeout) {
    Listener l;
    l.id_ = std::string(id);
    l.vykery_dir_ = vykery_dir();
    l.info_path_ = info_file(id);
    l.timeout_ms_ = clamp_ms(timeout.count());

    // Non-blocking, so an accept after a connection vanished, or at teardown, never waits.
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) return fail(fmt::format("Failed to bind TCP listener: {}", std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(sock.get(), SOMAXCONN) != 0)
        return fail(fmt::format("Failed to bind TCP listener: {}", std::strerror(errno)));
    // A connection is handed to accept only once its first bytes are in: woken at the connect, the
    // poll would often find nothing to read yet and sleep again. A connection that sends nothing
    // is accepted after a second and then dropped by the first-byte bound as before.
    const int defer_secs = 1;
    (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_secs, sizeof defer_secs);
    socklen_t len = sizeof addr;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail(fmt::format("Failed to get local address: {}", std::strerror(errno)));
    l.port_ = ntohs(addr.sin_port);
    if (auto s = register_address(l.id_, fmt::format("127.0.0.1:{}", l.port_), l.vykery_dir_); !s)
        return fail(fmt::format("Failed to register address: {}", s.error()));
    l.socket_ = std::move(sock);
    return l;
}

Listener::Listener(Listener&& o) noexcept
    : socket_(std::move(o.socket_)),
      id_(std::move(o.id_)),
      vykery_dir_(std::move(o.vykery_dir_)),
      info_path_(std::move(o.info_path_)),
      timeout_ms_(o.timeout_ms_),
      skip_cleanup_(o.skip_cleanup_),
      restore_(std::move(o.restore_)),
      port_(o.port_),
      unacknowledged_(std::move(o.unacknowledged_)),
      connections_(std::move(o.connections_)) {}

Listener::~Listener() {
    // The caller had the last payload for as long as it ran, unless a fatal stop unwinds past it:
    // then it was not handed on, and the reset lets its sender keep the message.
    if (std::uncaught_exceptions() > 0) refuse();
    else acknowledge();
    // Best effort, and never an abort: a home refused or unreachable since the bind stops it part
    // way (nothing more is written there), and what it did not spool is reset below, so those
    // senders keep their messages.
    if (socket_ && !skip_cleanup_) (void)run_guarded([&] { teardown(); });
}

void Listener::acknowledge() { close_acknowledged(std::move(unacknowledged_)); }

void Listener::refuse() { unacknowledged_.reset(); }

void Listener::spool_back(const Delivery& d) {
    // A sender that gave up has spooled it already: once is enough.
    if (!unacknowledged_ || sender_gave_up(unacknowledged_.get())) return refuse();
    if (spool_message(id_, d.from, d.body, vykery_dir_)) acknowledge();
    else refuse();
}

std::optional<Delivery> Listener::blocking_until(Deadline deadline) {
    acknowledge();  // a caller that asks for the next frame has handed the previous one on
    auto frame = connections_.take_complete();
    if (!frame) {
        const auto limit = std::chrono::milliseconds(timeout_ms_.value_or(kDefaultWaitMs));
        connections_.pump(socket_.get(), std::min(deadline, std::chrono::steady_clock::now() + limit));
        frame = connections_.take_complete();
    }
    if (!frame) return std::nullopt;
    unacknowledged_ = std::move(frame->conn);
    return split_payload(frame->payload, PayloadKind::frame);
}

std::optional<std::string> Listener::take_fault() { return connections_.take_fault(); }

// Withdraws our own registry row (or hands back the one we stood in for), marks the record "BUSY",
// then empties the accept queue into our own spool. Senders that connect after the close are
// refused (or reset) and spool.
void Listener::teardown() {
    const auto self = static_cast<uint32_t>(::getpid());
    const bool restored = restore_ && restore_if_pid(id_, self, *restore_, vykery_dir_).value_or(false);
    if (!restored) (void)unregister_if_pid(id_, self, vykery_dir_);
    mark_info_json_busy(info_path_);
    spool_queued();
}

void Listener::spool_queued() {
    acknowledge();
    const auto end = std::chrono::steady_clock::now() + kTeardownTotalBound;
    for (;;) {
        // A frame whose sender gave up waiting is not among them: that sender has spooled it.
        while (auto frame = connections_.take_complete()) {
            const Delivery d = split_payload(frame->payload, PayloadKind::frame);
            // Not spooled: the reset tells the sender, which spools it itself.
            if (spool_message(id_, d.from, d.body, vykery_dir_)) close_acknowledged(std::move(frame->conn));
        }
        if (std::chrono::steady_clock::now() >= end) break;
        // With nothing open, one round without waiting takes what is queued; then we are done.
        const bool idle = connections_.idle();
        const bool moved = connections_.step(socket_.get(), idle ? std::chrono::steady_clock::now() : end);
        if (idle && !moved && !connections_.has_complete()) break;
    }
    connections_.reset_open();  // their senders see a reset and spool their messages
}

void mark_info_json_busy(const std::filesystem::path& info_path) {
    std::error_code ec;
    if (!std::filesystem::exists(info_path, ec)) return;  // no record: no lock file either
    // At the end of a process: a short wait, and a lock not had leaves the record naming our pid,
    // which readers find gone soon after.
    const auto lock = FileLock::for_file(info_path, kBusyMarkLockWait);
    if (!lock) {
        std::fprintf(stderr, "listener: %s not marked BUSY: %s\n", info_path.c_str(), lock.error().c_str());
        return;
    }
    auto info = read_info_file(info_path);
    if (!info) return;
    // A newer poll may have taken the perch over: its record is not ours to mark.
    if (info->pid.as_number() != static_cast<uint32_t>(::getpid())) return;
    info->pid = PidValue::text(std::string(kBusyPid));
    (void)write_info_file(info_path, *info);
}

}  // namespace vyk
