#pragma once
// A perch's loopback inbox: a TCP socket on 127.0.0.1 and an ephemeral port, advertised in the
// registry under the perch id, handing over one framed message per accepted connection. Every
// open connection is read at once (see `ConnectionSet`); frames are handed on one at a time, in
// the order they completed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "messaging/connections.h"
#include "messaging/frame.h"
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
    // whose sender has given up waiting (it reset the connection and keeps the message) is
    // dropped, a fault too.
    // The sender's connection stays open until the payload is acknowledged (by `acknowledge`, the
    // next call, or the drop); should this process die first, or a fatal stop unwind past the
    // drop, the sender sees a reset and spools.
    std::optional<Delivery> blocking_until(Deadline deadline);
    // Why a connection was dropped without a payload (a frame too large, cut short, not UTF-8,
    // or not written in time), oldest first, once each; nothing when none was.
    std::optional<std::string> take_fault();
    // The last payload has been handed on (printed, or spooled by the caller): its sender is told.
    void acknowledge();
    // The last payload could not be handed on: its connection is reset, so the sender keeps
    // (spools) the message itself.
    void refuse();
    // The last payload, `d`, could not be handed on: it goes to our own spool and its sender is
    // told, unless that sender has given up waiting (it keeps the message itself: the payload is
    // let go). One that cannot be spooled is refused.
    void spool_back(const Delivery& d);

    uint16_t port() const { return port_; }
    const std::string& id() const { return id_; }
    std::optional<int32_t> timeout_ms() const { return timeout_ms_; }
    // Moves the frames of the open and queued connections into our own spool (each frame with its
    // sender, for at most 2 s in all; one that cannot be spooled or read in time is reset, so its
    // sender keeps it, and one whose sender gave up waiting is left to that sender): leaving
    // without the teardown then loses no message already written.
    void spool_queued();

    // Leaves the registry row and "info.json" alone on drop: for a handoff to a successor.
    void set_skip_cleanup(bool skip) { skip_cleanup_ = skip; }
    // At teardown puts `previous` (the row our bind replaced) back instead of withdrawing ours,
    // while the row is still ours: for a listener that stands in for a running one for a while.
    void restore_at_teardown(RegistryRow previous) { restore_ = std::move(previous); }

private:
    Listener() = default;
    void teardown();

    Fd socket_;
    std::string id_;
    std::filesystem::path vykery_dir_;
    std::filesystem::path info_path_;
    std::optional<int32_t> timeout_ms_;
    bool skip_cleanup_ = false;
    std::optional<RegistryRow> restore_;
    uint16_t port_ = 0;
    Fd unacknowledged_;  // the connection of the last payload returned, until acknowledged
    ConnectionSet connections_;
};

// How long the "BUSY" mark waits for the record's lock, at the end of a process.
inline constexpr std::chrono::milliseconds kBusyMarkLockWait{2000};
// Sets the pid of the record at `info_path` to "BUSY" when it still names this process; the
// read-modify-write holds the record's lock and replaces the file whole. A lock not had within
// `kBusyMarkLockWait` leaves the record as it is, said in one stderr line; other faults are ignored.
void mark_info_json_busy(const std::filesystem::path& info_path);

}  // namespace vyk
