#pragma once
// A perch's loopback inbox: a TCP socket on 127.0.0.1 and an ephemeral port, advertised in the
// registry under the perch id, handing over one framed message per accepted connection. Every
// open connection is read at once (see `ConnectionSet`); frames are handed on one at a time, in
// the order they completed.
//
// Its part of the delivery rules (docs/delivery.md): a sender is told only once its frame is
// handed on (D1), and a frame whose sender gave up is not handed on, unless a byte of its line is
// out already, which is finished (D3); while a line is
// written (`Serving`) the frames held past `kTakeOverAfter` are taken over (D4) by a keep (D5); a
// line not written whole is spooled back (D6), and the teardown keeps what is queued (D7).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/connections.h"
#include "messaging/delivery_clocks.h"
#include "messaging/frame.h"
#include "messaging/spool_watch.h"
#include "perch/registry.h"
#include "sys/fd.h"
#include "sys/result.h"

namespace vyk {

class Listener {
public:
    // Binds 127.0.0.1:0 and registers "127.0.0.1:<port>" under `id`; `timeout` bounds one wait
    // (held as whole milliseconds, at most 2147483647). Errors: "Failed to bind TCP listener: {}",
    // "Failed to get local address: {}", "Failed to register address: {}".
    static Result<Listener> bind(std::string_view id, std::chrono::milliseconds timeout);

    Listener(Listener&& o) noexcept;
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // Runs the teardown (see listener.cpp) unless `skip_cleanup` is set, then closes the socket.
    ~Listener();

    // Waits until `deadline`, but at most the listener's time-out (500 ms when it has none), for
    // a complete frame, reading every connection meanwhile, and returns the delivery of the
    // oldest; nothing on time-out. A faulty connection is reset and the wait goes on; a frame
    // whose sender has given up waiting is dropped, a fault too (D3).
    // The sender's connection stays open until the payload is acknowledged (by `acknowledge`, the
    // next call, or the drop), else it is reset (D1).
    std::optional<Delivery> blocking_until(Deadline deadline);
    // Why a connection was dropped without a payload (a frame too large, cut short, not UTF-8,
    // or not written in time), oldest first, once each; nothing when none was.
    std::optional<std::string> take_fault();
    // The last payload has been handed on (printed, or spooled by the caller): its sender is told.
    void acknowledge();
    // The line of the last payload is out whole: its sender is told, or, when the frame was taken
    // over meanwhile, the row it was kept as is returned for the caller to settle.
    std::optional<int64_t> handed_on();
    // The last payload could not be handed on: its connection is reset, so the sender keeps
    // (spools) the message itself.
    void refuse();
    // The last payload, `d`, could not be handed on: spooled back (D6).
    void spool_back(const Delivery& d);

    // What a line's write serves while it waits for room: the listening socket and every
    // connection (frames are read as they come), and the takeovers (D4), the frame in hand
    // (`in_hand`, the last payload, whose line is being written) first. Before any byte of the
    // line in hand has gone out, a reset of its connection gives the write up (D3).
    class Serving final : public WhileBlocked {
    public:
        Serving(Listener& l, const Delivery* in_hand);
        void watch(std::vector<pollfd>& fds, Deadline& wake, size_t written) override;
        bool serve(std::span<const pollfd> ready, size_t written) override;

    private:
        // The frame in hand is ours to keep: neither taken over yet nor left to its sender.
        bool in_hand_open() const;
        void take_over_queued(Deadline now);

        Listener& l_;
        const Delivery* in_hand_;
        size_t conns_ = 0;  // how many of the watched descriptors are the connection set's
        bool watching_in_hand_ = false;
        bool watch_in_hand_ = true;  // until its connection has reported something
        bool first_ = true;          // no `serve` yet: no byte has been tried
        Deadline retry_{};  // no keep is tried before this (one failed for a lock)
    };
    Serving serving(const Delivery* in_hand) { return Serving(*this, in_hand); }
    // Frames are kept in `store` (the poll's own spool connection, which must outlive this
    // listener) instead of a connection of the listener's own.
    void keep_frames_in(SpoolWatch& store) { shared_store_ = &store; }

    uint16_t port() const { return port_; }
    const std::string& id() const { return id_; }
    std::optional<int32_t> timeout_ms() const { return timeout_ms_; }
    // Moves the frames of the open and queued connections into our own spool as the teardown does
    // (D7): leaving without the teardown then loses no message already written.
    void spool_queued();

    // Leaves the registry row and "info.json" alone on drop: for a handoff to a successor.
    void set_skip_cleanup(bool skip) { skip_cleanup_ = skip; }
    // At teardown puts `previous` (the row our bind replaced) back instead of withdrawing ours,
    // while the row is still ours: for a listener that stands in for a running one for a while.
    void restore_at_teardown(RegistryRow previous) { restore_ = std::move(previous); }

private:
    Listener() = default;
    void teardown();
    SpoolWatch& store() { return shared_store_ ? *shared_store_ : *own_store_; }
    enum class Kept { kept, gave_up, not_kept };
    // The keep (D5) of the frame of `conn`, `d`: `kept` with its row (still held: the caller
    // settles or releases it); `gave_up` when its sender keeps the message (nothing of ours is
    // left, `conn` is gone); `not_kept` when the row could not be had (`conn` untouched).
    Kept keep(Fd& conn, const Delivery& d, int64_t& row);

    Fd socket_;
    std::string id_;
    std::filesystem::path vykery_dir_;
    std::filesystem::path info_path_;
    std::optional<int32_t> timeout_ms_;
    bool skip_cleanup_ = false;
    std::optional<RegistryRow> restore_;
    uint16_t port_ = 0;
    Fd unacknowledged_;  // the connection of the last payload returned, until acknowledged
    Deadline in_hand_completed_{};        // when the last payload's frame was read whole
    std::optional<int64_t> in_hand_row_;  // the row it was taken over as, until handed on
    bool in_hand_left_ = false;           // its sender gave up waiting: it keeps the message
    ConnectionSet connections_;
    std::optional<SpoolWatch> own_store_;  // where frames are kept unless `shared_store_` is set
    SpoolWatch* shared_store_ = nullptr;
};

// Sets the pid of the record at `info_path` to "BUSY" when it still names this process; the
// read-modify-write holds the record's lock and replaces the file whole. A lock not had within
// `kBusyMarkLockWait` leaves the record as it is, said in one stderr line; other faults are ignored.
void mark_info_json_busy(const std::filesystem::path& info_path);

}  // namespace vyk
