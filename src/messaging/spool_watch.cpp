#include "messaging/spool_watch.h"

#include <sys/stat.h>

namespace vyk {

std::optional<SpoolWatch::Identity> SpoolWatch::identity() const {
    struct stat st {};
    const auto file = base_ / id_ / "spool.db";
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

Status SpoolWatch::reopen() {
    version_.reset();
    db_.reset();
    seen_.reset();
    carry_ = {};  // the rows of another file
    auto db = open_spool(id_, base_);
    if (!db) return fail(db.error());
    const auto now = identity();
    if (!now) return fail("vanished while opening it");
    db_.emplace(std::move(*db));
    auto st = sql::Stmt::prepare(*db_, "PRAGMA data_version");
    if (!st) {
        db_.reset();
        return fail(st.error());
    }
    version_.emplace(std::move(*st));
    held_ = *now;
    return {};
}

std::optional<int64_t> SpoolWatch::data_version() {
    version_->reset();
    auto row = version_->step();
    if (!row || !*row) return std::nullopt;
    const int64_t v = version_->column_int(0);
    version_->reset();
    return v;
}

Result<size_t> SpoolWatch::drain(Consume consume, SpoolRows rows, const SpoolConsumer& consumer) {
    auto n = drain_unnamed(consume, rows, consumer);
    if (!n) return fail(spool_error(id_, base_, std::move(n.error())));
    return n;
}

Result<size_t> SpoolWatch::drain_unnamed(Consume consume, SpoolRows rows, const SpoolConsumer& consumer) {
    // A replaced or removed file holds nothing for us any more: connect to what is there now
    // (creating the spool, as a plain drain would).
    if (!db_ || identity() != held_) {
        if (auto st = reopen(); !st) return fail(st.error());
    }
    const auto version = data_version();
    if (version && seen_ && *version == *seen_ && carry_.unmarked.empty()) {
        if (!carry_.held_elsewhere) return size_t{0};
        // Rows another consumer held: free again only once it died, which commits nothing.
        const auto free = claimable_rows(*db_, rows);
        if (free && !*free) return size_t{0};
    }
    bool refused = false;
    const auto watched = [&](const Delivery& d) {
        if (consumer(d)) return true;
        refused = true;
        return false;
    };
    auto n = drain_into(*db_, consume, rows, watched, &carry_);
    // Taken before the drain: a commit made meanwhile moves it, and the next pass looks again.
    // Rows may stay pending after an error, a refusal or a one-row drain: look again then too.
    const bool left_rows = !n || refused || (consume == Consume::one && *n > 0);
    seen_ = left_rows ? std::nullopt : version;
    return n;
}

}  // namespace vyk
