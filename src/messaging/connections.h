#pragma once
// The connections of a listener, served by one poll(2) loop: the listening socket and every open
// connection are watched together, each connection with its own deadline, so a silent or slow
// sender never holds another. A connection whose sending socket is not held by a process of our
// own user is reset unread, a fault like any other. Complete frames wait, with their connections,
// in the order they completed, until the listener hands them on; one whose sender has given up
// waiting meanwhile is dropped instead (D3 in docs/delivery.md). Its bounds are
// `kFirstByteBound` and `kProgressBound` (`messaging/delivery_clocks`).

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/delivery_clocks.h"
#include "messaging/frame.h"
#include "sys/fd.h"

namespace vyk {

// A frame read whole; its connection stays open (a close resets it) until it is acknowledged.
struct CompleteFrame {
    Fd conn;
    std::string payload;
    Deadline completed{};  // when its last byte was read: its sender's wait began about then
};

// The sender of the connection `fd` has reset it: out of time, it keeps (has spooled) its
// message. A sender that still waits has only half-closed it.
bool sender_gave_up(int fd);

// Why a frame is dropped whose sender reset its connection: that sender has spooled the message.
inline constexpr std::string_view kSenderGaveUp = "its sender gave up waiting and keeps the message";

// How the sender of a frame we keep took our clean close of its connection.
enum class Told {
    told,     // it still waited: it counts the message sent (or was killed, sent or not)
    gave_up,  // it had reset the connection first: it keeps the message itself
};
// Closes `conn`, whose frame is ours now (in our spool), cleanly: the end of stream that tells a
// waiting sender (a keep's last step, D5). The shutdown fails on a connection its sender reset
// first (on loopback the reset is taken as the sender's close makes it, before that sender
// spools), and a reset taken while we close leaves its error: either way the sender keeps the
// message, and the copy we made must go. A sender that has not half-closed yet is given
// `kToldBound` for its end. Anything else counts as told: a duplicate at worst, never a loss.
Told tell_sender(Fd conn);

class ConnectionSet {
public:
    // Connections read at once; more wait in the accept queue.
    static constexpr size_t kMaxOpen = 128;

    // Accepts from `listen_fd` and reads every open connection until a frame is complete or
    // `until` passes, in rounds of `step`; at least one round, with a zero wait when `until` has
    // passed, so a connection already queued is accepted and read. A signal ends the wait.
    void pump(int listen_fd, Deadline until);
    // One round: one poll(2) waiting at most until `until` (or the earliest connection deadline),
    // then the accepts, reads and time-outs it calls for. True when anything was accepted or read.
    bool step(int listen_fd, Deadline until);
    // A round's two halves, for a wait that watches more than these: `watch` appends what a round
    // waits on (`listen_fd` while there is room, then each open connection) to `fds` and brings
    // `wake` forward to the earliest connection deadline; `handle` serves what the wait found,
    // `ready` being exactly the descriptors `watch` appended.
    void watch(int listen_fd, std::vector<pollfd>& fds, Deadline& wake);
    bool handle(int listen_fd, std::span<const pollfd> ready);
    // The oldest complete frame whose sender still waits, moved out; the frames before it whose
    // senders gave up are dropped, each a fault.
    std::optional<CompleteFrame> take_complete();
    // The same, but only a frame read whole by `cutoff`.
    std::optional<CompleteFrame> take_complete_by(Deadline cutoff);
    // Puts a frame taken by `take_complete_by` back where it was, the oldest.
    void put_back(CompleteFrame f) { complete_.push_front(std::move(f)); }
    // When the oldest waiting frame was read whole.
    std::optional<Deadline> oldest_completed() const;
    // Frames wait to be taken (some of them may be dropped as they are).
    bool has_complete() const { return !complete_.empty(); }
    // No connection is being read.
    bool idle() const { return open_.empty(); }
    // Why a connection was dropped, oldest first, once each.
    std::optional<std::string> take_fault();
    void note_fault(std::string why);
    // Resets every connection still being read (its sender keeps the message).
    void reset_open() { open_.clear(); }

private:
    struct Open {
        Fd conn;
        FrameReader reader;
        Deadline deadline;
    };
    bool accept_waiting(int listen_fd);
    // Reads `o`; false when it left the open set (complete or failed).
    bool serve(Open& o, bool& progressed);
    void drop(Open& o, std::string why);

    std::vector<Open> open_;
    std::deque<CompleteFrame> complete_;
    std::deque<std::string> faults_;
    bool interrupted_ = false;
    bool watched_listen_ = false;  // the last `watch` included the listening socket
};

}  // namespace vyk
