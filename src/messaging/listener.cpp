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
#include "sys/text.h"

namespace vyk {
namespace {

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
    // is accepted after `kDeferAccept` and then dropped by the first-byte bound as before.
    const int defer_secs = static_cast<int>(kDeferAccept.count());
    (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_secs, sizeof defer_secs);
    socklen_t len = sizeof addr;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail(fmt::format("Failed to get local address: {}", std::strerror(errno)));
    l.port_ = ntohs(addr.sin_port);
    l.own_store_.emplace(l.id_, l.vykery_dir_);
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
      in_hand_completed_(o.in_hand_completed_),
      in_hand_row_(std::exchange(o.in_hand_row_, std::nullopt)),
      in_hand_left_(o.in_hand_left_),
      connections_(std::move(o.connections_)),
      own_store_(std::move(o.own_store_)),
      shared_store_(o.shared_store_) {}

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

void Listener::acknowledge() {
    close_acknowledged(std::move(unacknowledged_));
    in_hand_row_.reset();
    in_hand_left_ = false;
}

std::optional<int64_t> Listener::handed_on() {
    const auto row = in_hand_row_;
    acknowledge();
    return row;
}

void Listener::refuse() {
    unacknowledged_.reset();
    in_hand_row_.reset();
    in_hand_left_ = false;
}

Listener::Kept Listener::keep(Fd& conn, const Delivery& d, int64_t& row) {
    // A sender that gave up has spooled it already: once is enough.
    if (sender_gave_up(conn.get())) {
        conn.reset();
        return Kept::gave_up;
    }
    auto held = store().hold(d);
    if (!held) return Kept::not_kept;
    // Gave up between the look and the insert: its copy is the one that stays.
    if (tell_sender(std::move(conn)) == Told::gave_up) {
        store().withdraw(*held);
        return Kept::gave_up;
    }
    row = *held;
    return Kept::kept;
}

void Listener::spool_back(const Delivery& d) {
    if (in_hand_row_) {
        // Taken over while its line was written: the row is there, and pending again once released.
        store().release({*in_hand_row_});
        return refuse();
    }
    if (!unacknowledged_ || in_hand_left_) return refuse();
    int64_t row = 0;
    switch (keep(unacknowledged_, d, row)) {
        case Kept::kept: store().release({row}); break;
        case Kept::gave_up: connections_.note_fault(std::string(kSenderGaveUp)); break;
        case Kept::not_kept: break;  // the reset below: its sender keeps it
    }
    refuse();
}

std::optional<Delivery> Listener::blocking_until(Deadline deadline) {
    acknowledge();  // a caller that asks for the next frame has handed the previous one on
    auto frame = connections_.take_complete();
    if (!frame) {
        const auto limit = timeout_ms_ ? std::chrono::milliseconds(*timeout_ms_) : kListenerWait;
        connections_.pump(socket_.get(), std::min(deadline, std::chrono::steady_clock::now() + limit));
        frame = connections_.take_complete();
    }
    if (!frame) return std::nullopt;
    unacknowledged_ = std::move(frame->conn);
    in_hand_completed_ = frame->completed;
    return split_payload(frame->payload, PayloadKind::frame);
}

Listener::Serving::Serving(Listener& l, const Delivery* in_hand)
    : l_(l), in_hand_(in_hand && l.unacknowledged_ ? in_hand : nullptr) {}

bool Listener::Serving::in_hand_open() const {
    return in_hand_ && l_.unacknowledged_ && !l_.in_hand_row_ && !l_.in_hand_left_;
}

void Listener::Serving::watch(std::vector<pollfd>& fds, Deadline& wake, size_t written) {
    const size_t before = fds.size();
    l_.connections_.watch(l_.socket_.get(), fds, wake);
    conns_ = fds.size() - before;
    watching_in_hand_ = false;
    if (in_hand_open()) {
        // Only its sender's reset wakes us (a half-closed connection is always readable).
        if (written == 0 && watch_in_hand_) {
            fds.push_back({l_.unacknowledged_.get(), 0, 0});
            watching_in_hand_ = true;
        }
        wake = std::min(wake, std::max(l_.in_hand_completed_ + kTakeOverAfter, retry_));
    } else if (const auto oldest = l_.connections_.oldest_completed()) {
        wake = std::min(wake, std::max(*oldest + kTakeOverAfter, retry_));
    }
}

bool Listener::Serving::serve(std::span<const pollfd> ready, size_t written) {
    (void)l_.connections_.handle(l_.socket_.get(), ready.first(conns_));
    const auto now = std::chrono::steady_clock::now();
    // The first call comes before the first bytes are tried: a line that goes out at once keeps
    // its frames in memory, whatever their age.
    const bool tried = std::exchange(first_, false) == false;
    if (in_hand_open()) {
        const bool reset_seen = watching_in_hand_ && ready[conns_].revents != 0;
        if (reset_seen) watch_in_hand_ = false;  // told once: a state that stays would wake us at once
        const bool due = tried && now >= std::max(l_.in_hand_completed_ + kTakeOverAfter, retry_);
        if (reset_seen || due) {
            if (sender_gave_up(l_.unacknowledged_.get())) {
                // Its sender spooled it: none of it out, the write is given up and its copy is
                // the one; part of it out, the line is finished (a duplicate at worst).
                l_.in_hand_left_ = true;
                if (written == 0) {
                    l_.connections_.note_fault(std::string(kSenderGaveUp));
                    return false;
                }
            } else if (due) {
                int64_t row = 0;
                switch (l_.keep(l_.unacknowledged_, *in_hand_, row)) {
                    case Kept::kept: l_.in_hand_row_ = row; break;
                    case Kept::gave_up: l_.in_hand_left_ = true; break;
                    case Kept::not_kept: retry_ = now + kTakeOverRetry; break;
                }
                if (l_.in_hand_left_ && written == 0) {
                    l_.connections_.note_fault(std::string(kSenderGaveUp));
                    return false;
                }
            }
        }
    }
    // The frames behind it only once it is safe, so that the spool keeps the order they came in.
    if (tried && !in_hand_open()) take_over_queued(now);
    return true;
}

void Listener::Serving::take_over_queued(Deadline now) {
    if (now >= retry_) l_.store().release_told();  // those the lock refused before
    while (now >= retry_) {
        auto frame = l_.connections_.take_complete_by(now - kTakeOverAfter);
        if (!frame) return;
        int64_t row = 0;
        switch (l_.keep(frame->conn, split_payload(frame->payload, PayloadKind::frame), row)) {
            case Kept::kept:
                // Its sender is told and no line of it is being written: released (D4).
                l_.store().release_told(row);
                break;
            case Kept::gave_up: l_.connections_.note_fault(std::string(kSenderGaveUp)); break;
            case Kept::not_kept:
                l_.connections_.put_back(std::move(*frame));
                retry_ = now + kTakeOverRetry;
                return;
        }
    }
}

std::optional<std::string> Listener::take_fault() { return connections_.take_fault(); }

// The teardown (D7): the registry row, the "BUSY" mark, then the queue into our own spool. Senders
// that connect after the close are refused (or reset) and spool.
void Listener::teardown() {
    const auto self = static_cast<uint32_t>(::getpid());
    // One registry step at most, so its waits fit the stop's grace: a registry the restore could
    // not have is not asked again, and the row naming our pid is found dead soon after.
    const Result<bool> restored =
        restore_ ? restore_if_pid(id_, self, *restore_, vykery_dir_, kTeardownRegistryWait) : Result<bool>(false);
    if (restored && !*restored) (void)unregister_if_pid(id_, self, vykery_dir_, kTeardownRegistryWait);
    mark_info_json_busy(info_path_);
    spool_queued();
}

void Listener::spool_queued() {
    acknowledge();
    const auto end = std::chrono::steady_clock::now() + kTeardownBound;
    std::vector<int64_t> kept;
    for (;;) {
        // A frame whose sender gave up waiting is not among them: that sender has spooled it.
        while (auto frame = connections_.take_complete()) {
            int64_t row = 0;
            // Not kept: the reset as it goes tells the sender, which spools it itself.
            if (keep(frame->conn, split_payload(frame->payload, PayloadKind::frame), row) == Kept::kept)
                kept.push_back(row);
        }
        if (std::chrono::steady_clock::now() >= end) break;
        // With nothing open, one round without waiting takes what is queued; then we are done.
        const bool idle = connections_.idle();
        const bool moved = connections_.step(socket_.get(), idle ? std::chrono::steady_clock::now() : end);
        if (idle && !moved && !connections_.has_complete()) break;
    }
    connections_.reset_open();  // their senders see a reset and spool their messages
    store().release(kept);      // pending for whoever reads the spool next
}

void mark_info_json_busy(const std::filesystem::path& info_path) {
    std::error_code ec;
    if (!std::filesystem::exists(info_path, ec)) return;  // no record: no lock file either
    // At the end of a process: a short wait, and a lock not had leaves the record naming our pid,
    // which readers find gone soon after.
    const auto lock = FileLock::for_file(info_path, kBusyMarkLockWait);
    if (!lock) {
        std::fprintf(stderr, "listener: %s not marked BUSY: %s\n", printable(info_path.native()).c_str(), lock.error().c_str());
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
