#pragma once
// The spool of one perch as a long-running poll reads it: one connection kept for the poll's
// life, and before each pass a cheap look whether there can be anything new, so an idle poll
// neither reopens the database nor takes its write lock.
//
// It also keeps the rows of the frames a listener takes over or keeps (`hold`, D4 and D5 in
// docs/delivery.md): settled, released or withdrawn as those rules say. Its work on its own rows
// waits `kOwnRowsBusyWait` at most for another process's lock (D10), its last settle
// `kSpoolBusyWait` (D11); a mark or removal that cannot be had is carried to the next drain
// (`DrainCarry`, D9), and a drain or a hold that cannot be had fails with SQLite's "database is
// locked" and is tried again later.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "messaging/delivery_clocks.h"
#include "messaging/frame.h"
#include "messaging/spool.h"
#include "sys/result.h"
#include "sys/sqlite.h"

namespace vyk {

class SpoolWatch {
public:
    SpoolWatch(std::string id, std::filesystem::path base) : id_(std::move(id)), base_(std::move(base)) {}
    SpoolWatch(SpoolWatch&&) = default;
    SpoolWatch& operator=(SpoolWatch&&) = delete;
    SpoolWatch(const SpoolWatch&) = delete;
    SpoolWatch& operator=(const SpoolWatch&) = delete;
    // Releases the rows still held (`release_held`).
    ~SpoolWatch();

    // Hands the pending rows to `consumer` as `drain_into` does, unless nothing can have changed
    // since the last pass that completed: the spool file is still the one we hold open and no
    // other connection has committed to it (SQLite's `data_version`), no row was held since, and
    // no row another consumer held then has become free (its holder died: a look that reads only).
    // A new connection is opened only when the file was replaced or removed; after an error the
    // next pass drains again. Errors name the spool's file.
    Result<size_t> drain(Consume consume, SpoolRows rows, const SpoolConsumer& consumer);

    // Called while a drain's consumer hands a row on: marks delivered the rows that drain handed
    // on before it, now (before a write that is about to block, D9); nothing outside a drain.
    void mark_handed() {
        if (carry_.mark_handed) carry_.mark_handed();
    }
    // Puts `d` into the spool as a pending row claimed by this process; its id. Errors name the
    // spool's file ("…: database is locked" when the lock was not had in time).
    Result<int64_t> hold(const Delivery& d);
    // The line of held row `row` is out whole: marked delivered, now or, when the lock is not had,
    // at the start of the next drain (never handed on again meanwhile).
    void settle(int64_t row);
    // The lines of these held rows are not out: pending again for any consumer. Rows whose
    // release cannot be made now stay held (`release_held` tries again).
    void release(const std::vector<int64_t>& rows);
    // Held row `row` is no line's being written and its sender is told: released, the marker
    // written (D4). A release the lock refuses leaves it held, tried again by `release_told`, and
    // meanwhile the next drain hands it on as its own.
    void release_told(int64_t row);
    void release_told();
    // The sender of held row `row` keeps its message itself: removed, now or at the start of the
    // next drain.
    void withdraw(int64_t row);
    // The last settle (D11): releases every held row not handed on yet and makes what the drains
    // carry, in one transaction that waits `kSpoolBusyWait` for the lock; called once no sender
    // waits on us. Fails (naming the spool's file) when the lock was not had: the rows stay held
    // and carried, for a later call.
    Status release_held();

private:
    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
        bool operator==(const Identity&) const = default;
    };
    std::optional<Identity> identity() const;
    Status reopen();
    // The connection to the file there now, opened when there is none or the file was replaced
    // (never during a drain, whose statements stand on it).
    Status connected();
    std::optional<int64_t> data_version();
    Result<size_t> drain_unnamed(Consume consume, SpoolRows rows, const SpoolConsumer& consumer);
    void forget_held(int64_t row);
    void release_rows(std::vector<int64_t> rows);

    std::string id_;
    std::filesystem::path base_;
    std::optional<sql::Db> db_;        // declared before the statement, which must go first
    std::optional<sql::Stmt> version_;
    Identity held_file_;
    std::optional<int64_t> seen_;      // data_version at the start of the last complete pass
    DrainCarry carry_;                 // rows handed on but not marked yet; rows held elsewhere
    std::vector<int64_t> held_;        // rows put here by `hold` and not settled or released yet
    std::vector<int64_t> told_;        // those of them `release_told` could not release yet
    uint64_t holds_ = 0;               // how many `hold`s were made: a drain meanwhile looks again
    bool draining_ = false;
};

}  // namespace vyk
