#include "messaging/connections.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "messaging/peer_user.h"

namespace vyk {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from one connection in one round, so a fast large frame does not starve the rest.
constexpr size_t kReadBudget = size_t{4} << 20;
// Faults kept for the caller to report; older ones beyond this are dropped unreported.
constexpr size_t kMaxFaults = 64;

int wait_ms(Deadline wake) {
    const auto now = Clock::now();
    if (wake <= now) return 0;
    // Rounded up: a wait rounded down to 0 would spin until the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace

// Asked of the connection's TCP state, which stays as it is: a reset's error is reported once and
// then cleared (a peek or SO_ERROR would take it from whoever looks next), and a reset after the
// sender's half-close reads as that half-close's end of stream.
bool sender_gave_up(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    // Not known: handed on, a duplicate at worst.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    return info.tcpi_state == TCP_CLOSE;
}

void ConnectionSet::pump(int listen_fd, Deadline until) {
    interrupted_ = false;
    do {
        (void)step(listen_fd, until);
        if (!complete_.empty() || interrupted_) return;
    } while (Clock::now() < until);
}

Told tell_sender(Fd conn) {
    const int fd = conn.get();
    // Refused once the sender's reset has closed the connection: nothing is sent then.
    if (::shutdown(fd, SHUT_WR) != 0) return errno == ENOTCONN ? Told::gave_up : Told::told;
    // A waiting sender has half-closed: the connection is shut both ways now. One that has not
    // yet does so at once, or resets it.
    pollfd p{fd, 0, 0};
    (void)retry_eintr([&] { return ::poll(&p, 1, static_cast<int>(kToldBound.count())); });
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = 0;
    // Closed without a reset: our end of stream has been sent.
    const linger clean{0, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &clean, sizeof clean);
    return err == ECONNRESET || err == EPIPE ? Told::gave_up : Told::told;
}

void ConnectionSet::watch(int listen_fd, std::vector<pollfd>& fds, Deadline& wake) {
    for (const Open& o : open_) wake = std::min(wake, o.deadline);
    watched_listen_ = open_.size() < kMaxOpen;
    if (watched_listen_) fds.push_back({listen_fd, POLLIN, 0});
    for (const Open& o : open_) fds.push_back({o.conn.get(), POLLIN, 0});
}

bool ConnectionSet::handle(int listen_fd, std::span<const pollfd> ready) {
    bool progressed = false;
    const size_t first = watched_listen_ ? 1 : 0;
    std::vector<Open> still;
    still.reserve(open_.size());
    for (size_t i = 0; i < open_.size(); ++i) {
        Open& o = open_[i];
        if (ready[first + i].revents != 0 && !serve(o, progressed)) continue;
        if (Clock::now() >= o.deadline) {
            drop(o, "Timed out reading frame");
            continue;
        }
        still.push_back(std::move(o));
    }
    open_ = std::move(still);
    if (watched_listen_ && (ready[0].revents & POLLIN)) progressed = accept_waiting(listen_fd) || progressed;
    return progressed;
}

bool ConnectionSet::step(int listen_fd, Deadline until) {
    Deadline wake = until;
    std::vector<pollfd> fds;
    fds.reserve(open_.size() + 1);
    watch(listen_fd, fds, wake);
    if (::poll(fds.data(), fds.size(), wait_ms(wake)) < 0) {
        if (errno == EINTR) interrupted_ = true;
        return false;
    }
    return handle(listen_fd, fds);
}

bool ConnectionSet::accept_waiting(int listen_fd) {
    bool accepted = false;
    while (open_.size() < kMaxOpen) {
        const int fd = retry_eintr([&] { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); });
        if (fd < 0) {
            if (errno == ECONNABORTED) continue;
            break;  // nothing more queued, or out of descriptors: the rest wait in the queue
        }
        accepted = true;
        // Until its frame is acknowledged, a close of this connection is a reset: a sender sees
        // a clean close only for a frame that was handed on.
        const linger reset{1, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        Open o{Fd(fd), FrameReader(), Clock::now() + kFirstByteBound};
        // Reset while it waited in the queue: its sender gave up and keeps the message. Said so,
        // rather than as an owner that cannot be told, which is all its gone peer would give.
        if (sender_gave_up(fd)) {
            drop(o, std::string(kSenderGaveUp));
            continue;
        }
        // Another user's frame is never read: the reset leaves nothing of it with us.
        if (auto ours = sender_is_our_user(fd); !ours) {
            drop(o, ours.error());
            continue;
        }
        bool read = false;
        // A sender writes as soon as it is connected: its frame is often there already.
        if (serve(o, read)) open_.push_back(std::move(o));
    }
    return accepted;
}

bool ConnectionSet::serve(Open& o, bool& progressed) {
    const FrameReader::Progress p = o.reader.read_available(o.conn.get(), kReadBudget);
    if (p.bytes > 0) {
        progressed = true;
        o.deadline = Clock::now() + kProgressBound;
    }
    switch (p.state) {
    case FrameReader::State::complete:
        complete_.push_back({std::move(o.conn), o.reader.take_payload(), Clock::now()});
        return false;
    case FrameReader::State::failed: drop(o, o.reader.error()); return false;
    case FrameReader::State::reading: return true;
    }
    return true;
}

void ConnectionSet::drop(Open& o, std::string why) {
    note_fault(std::move(why));
    o.conn.reset();  // SO_LINGER 0: the sender sees a reset and spools its message
}

void ConnectionSet::note_fault(std::string why) {
    if (faults_.size() >= kMaxFaults) faults_.pop_front();
    faults_.push_back(std::move(why));
}

std::optional<CompleteFrame> ConnectionSet::take_complete() { return take_complete_by(Deadline::max()); }

std::optional<CompleteFrame> ConnectionSet::take_complete_by(Deadline cutoff) {
    while (!complete_.empty() && complete_.front().completed <= cutoff) {
        CompleteFrame f = std::move(complete_.front());
        complete_.pop_front();
        // Its sender stopped waiting and spooled the message: handed on too, it would come twice.
        if (!sender_gave_up(f.conn.get())) return f;
        note_fault(std::string(kSenderGaveUp));
    }
    return std::nullopt;
}

std::optional<Deadline> ConnectionSet::oldest_completed() const {
    if (complete_.empty()) return std::nullopt;
    return complete_.front().completed;
}

std::optional<std::string> ConnectionSet::take_fault() {
    if (faults_.empty()) return std::nullopt;
    std::string f = std::move(faults_.front());
    faults_.pop_front();
    return f;
}

}  // namespace vyk
