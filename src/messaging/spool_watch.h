#pragma once
// The spool of one perch as a long-running poll reads it: one connection kept for the poll's
// life, and before each pass a cheap look whether there can be anything new, so an idle poll
// neither reopens the database nor takes its write lock.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "messaging/spool.h"
#include "sys/result.h"
#include "sys/sqlite.h"

namespace vyk {

class SpoolWatch {
public:
    SpoolWatch(std::string id, std::filesystem::path base) : id_(std::move(id)), base_(std::move(base)) {}

    // Hands the pending rows to `consumer` as `drain_into` does, unless nothing can have changed
    // since the last pass that completed: the spool file is still the one we hold open and no
    // other connection has committed to it (SQLite's `data_version`), and no row another consumer
    // held then has become free (its holder died: a look that reads only). A new connection is
    // opened only when the file was replaced or removed; after an error the next pass drains
    // again. Errors name the spool's file.
    Result<size_t> drain(Consume consume, SpoolRows rows, const SpoolConsumer& consumer);

private:
    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
        bool operator==(const Identity&) const = default;
    };
    std::optional<Identity> identity() const;
    Status reopen();
    std::optional<int64_t> data_version();
    Result<size_t> drain_unnamed(Consume consume, SpoolRows rows, const SpoolConsumer& consumer);

    std::string id_;
    std::filesystem::path base_;
    std::optional<sql::Db> db_;        // declared before the statement, which must go first
    std::optional<sql::Stmt> version_;
    Identity held_;
    std::optional<int64_t> seen_;      // data_version at the start of the last complete pass
    DrainCarry carry_;                 // rows handed on but not marked yet; rows held elsewhere
};

}  // namespace vyk
