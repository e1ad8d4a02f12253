#include "messaging/spool_watch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "messaging/spool_marker.h"
#include "sys/dir_anchor.h"

namespace vyk {

SpoolWatch::~SpoolWatch() { (void)release_held(); }

std::optional<SpoolWatch::Identity> SpoolWatch::identity() const {
    struct stat st {};
    const auto file = base_ / id_ / "spool.db";
    const LookupAt at = lookup_at(file.c_str());
    if (::fstatat(at.dir, at.path, &st, 0) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

Status SpoolWatch::reopen() {
    version_.reset();
    db_.reset();
    seen_.reset();
    carry_ = {};    // the rows of another file
    held_.clear();  // likewise: their claims die with this process
    told_.clear();
    auto db = open_spool(id_, base_, static_cast<int>(kOwnRowsBusyWait.count()));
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
    held_file_ = *now;
    return {};
}

Status SpoolWatch::connected() {
    // A replaced or removed file holds nothing for us any more: connect to what is there now
    // (creating the spool, as a plain drain would).
    if (db_ && identity() == held_file_) return {};
    if (draining_) return fail("the spool file was replaced during a drain");
    return reopen();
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
    if (auto st = connected(); !st) return fail(st.error());
    const auto version = data_version();
    if (version && seen_ && *version == *seen_ && carry_.unmarked.empty() && carry_.withdrawn.empty()) {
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
    const std::vector<int64_t> held_before = held_;
    const uint64_t holds_before = holds_;
    draining_ = true;
    auto n = drain_into(*db_, consume, rows, watched, &carry_);
    draining_ = false;
    // Taken before the drain: a commit made meanwhile moves it, and the next pass looks again.
    // Rows may stay pending after an error, a refusal or a one-row drain, and rows held during
    // the drain (our own commits, which `data_version` does not count) wait: look again then too.
    const bool left_rows = !n || refused || (consume == Consume::one && *n > 0) || holds_ != holds_before;
    seen_ = left_rows ? std::nullopt : version;
    // A whole drain handed on every row held before it (or carries its mark): none is ours to
    // release any more.
    if (n && !refused && consume == Consume::all)
        for (int64_t row : held_before) forget_held(row);
    return n;
}

Result<int64_t> SpoolWatch::hold(const Delivery& d) {
    auto row = [&]() -> Result<int64_t> {
        if (auto st = connected(); !st) return fail(st.error());
        return insert_claimed(*db_, id_, d.from, d.body);
    }();
    if (!row) return fail(spool_error(id_, base_, std::move(row.error())));
    held_.push_back(*row);
    ++holds_;
    seen_.reset();  // our own commit, which `data_version` does not count: the next pass drains
    return row;
}

void SpoolWatch::forget_held(int64_t row) {
    if (auto it = std::find(held_.begin(), held_.end(), row); it != held_.end()) held_.erase(it);
    if (auto it = std::find(told_.begin(), told_.end(), row); it != told_.end()) told_.erase(it);
}

void SpoolWatch::settle(int64_t row) {
    forget_held(row);
    if (!db_ || !settle_claimed(*db_, {row}, {}, {})) carry_.unmarked.push_back(row);
}

void SpoolWatch::release(const std::vector<int64_t>& rows) {
    // Not released: still held, so `release_held` tries again.
    if (!db_ || !settle_claimed(*db_, {}, rows, {})) return;
    for (int64_t row : rows) forget_held(row);
}

void SpoolWatch::release_told(int64_t row) {
    if (std::find(held_.begin(), held_.end(), row) == held_.end()) return;
    told_.push_back(row);
    // During a drain only this row, held after the drain's batch was picked: one refused before
    // may be in that batch, its line being written now.
    release_rows(draining_ ? std::vector<int64_t>{row} : told_);
}

void SpoolWatch::release_told() {
    if (!draining_) release_rows(told_);
}

void SpoolWatch::release_rows(std::vector<int64_t> rows) {
    // A row a drain handed on and could not mark is ours until its mark: a release would show it again.
    std::erase_if(rows, [&](int64_t row) {
        return std::find(carry_.unmarked.begin(), carry_.unmarked.end(), row) != carry_.unmarked.end();
    });
    if (rows.empty() || !db_ || !settle_claimed(*db_, {}, rows, {})) return;
    for (int64_t row : rows) forget_held(row);
    // After the commit: a hook that takes the marker from now on sees the rows free.
    touch_has_messages(id_);
}

void SpoolWatch::withdraw(int64_t row) {
    forget_held(row);
    if (!db_ || !settle_claimed(*db_, {}, {}, {row})) carry_.withdrawn.push_back(row);
}

Status SpoolWatch::release_held() {
    if (!db_ || !db_->handle()) return {};
    // What the drains carry is settled with them: a row handed on whose mark is not made must
    // stay ours (a release would show it again), and so must a row still to withdraw.
    std::vector<int64_t> rows;
    for (int64_t row : held_)
        if (std::find(carry_.unmarked.begin(), carry_.unmarked.end(), row) == carry_.unmarked.end() &&
            std::find(carry_.withdrawn.begin(), carry_.withdrawn.end(), row) == carry_.withdrawn.end())
            rows.push_back(row);
    if (rows.empty() && carry_.unmarked.empty() && carry_.withdrawn.empty()) return {};
    // Nobody waits on us by now: the lock is waited for as long as any other process waits (D11).
    (void)db_->set_busy_wait(static_cast<int>(kSpoolBusyWait.count()));
    auto st = settle_claimed(*db_, carry_.unmarked, rows, carry_.withdrawn);
    (void)db_->set_busy_wait(static_cast<int>(kOwnRowsBusyWait.count()));
    if (!st) return fail(spool_error(id_, base_, std::move(st.error())));
    carry_.unmarked.clear();
    carry_.withdrawn.clear();
    held_.clear();
    return {};
}

}  // namespace vyk
