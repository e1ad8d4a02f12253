#include "sys/sqlite.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "sys/budget.h"
#include "sys/utf8.h"

namespace vyk::sql {
namespace {

// Inside a hook, SQLite's busy wait: the connection's bound, 250 ms at most, per lock, and never
// past the budget. `bound` carries the connection's bound in milliseconds. SQLite counts the
// calls of one wait from 0; one wait runs at a time per thread.
int budget_busy_wait(void* bound, int calls) {
    using Clock = std::chrono::steady_clock;
    thread_local Clock::time_point ends;
    if (calls == 0) {
        const std::chrono::milliseconds ms(reinterpret_cast<intptr_t>(bound));
        ends = Clock::now() + budget_wait(ms, std::chrono::milliseconds(250));
    }
    const auto now = Clock::now();
    if (now >= ends) return 0;
    const auto step = std::chrono::milliseconds(std::min(1 + calls, 10));
    std::this_thread::sleep_for(std::min<Clock::duration>(step, ends - now));
    return 1;
}

// A database file or a side file of it that exists but is no regular file (a FIFO, a device, a
// directory): SQLite would open it and block on its first read, or read a device without end.
std::optional<std::string> not_regular_part(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string part = path.native() + suffix;
        struct stat st {};
        if (::stat(part.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return part;
    }
    return std::nullopt;
}

}  // namespace

Db::Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
Db& Db::operator=(Db&& o) noexcept {
    if (this != &o) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
}
Db::~Db() {
    if (db_) sqlite3_close_v2(db_);
}

Result<Db> Db::open(const std::filesystem::path& path, int busy_timeout_ms) {
    if (const auto part = not_regular_part(path)) return fail(to_valid_utf8(*part) + ": not a regular file");
    Db db;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db.db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db.db_ ? sqlite3_errmsg(db.db_) : sqlite3_errstr(rc);
        return fail(msg);
    }
    sqlite3_extended_result_codes(db.db_, 1);
    // The busy time-out must come first: switching to WAL takes a lock, and without the
    // time-out a concurrent opener fails at once with SQLITE_BUSY.
    rc = budget_active() ? sqlite3_busy_handler(db.db_, budget_busy_wait,
                                                reinterpret_cast<void*>(static_cast<intptr_t>(busy_timeout_ms)))
                         : sqlite3_busy_timeout(db.db_, busy_timeout_ms);
    if (rc != SQLITE_OK) return fail(std::string(sqlite3_errmsg(db.db_)));
    // The switch can be refused with SQLITE_BUSY at once, without the busy handler, while
    // another connection is closing (checkpointing and removing the WAL): retry it within the
    // busy time-out.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    for (int attempt = 0;; ++attempt) {
        auto st = Stmt::prepare(db, "PRAGMA journal_mode=WAL");
        if (!st) return fail(st.error());
        auto row = st->step();
        if (row) {
            if (!*row || st->column_text(0) != "wal") return fail(std::string("could not switch to WAL journal mode"));
            return db;
        }
        if ((sqlite3_extended_errcode(db.db_) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up)
            return fail(row.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << std::min(attempt, 4), 10)));
    }
}

Status Db::exec(std::string_view sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return fail(msg);
    }
    return {};
}

Stmt::Stmt(Stmt&& o) noexcept
    : st_(std::exchange(o.st_, nullptr)), db_(std::exchange(o.db_, nullptr)), bind_rc_(o.bind_rc_) {}
Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        if (st_) sqlite3_finalize(st_);
        st_ = std::exchange(o.st_, nullptr);
        db_ = std::exchange(o.db_, nullptr);
        bind_rc_ = o.bind_rc_;
    }
    return *this;
}
Stmt::~Stmt() {
    if (st_) sqlite3_finalize(st_);
}

Result<Stmt> Stmt::prepare(Db& db, std::string_view sql) {
    Stmt s;
    s.db_ = db.handle();
    const int rc = sqlite3_prepare_v2(s.db_, sql.data(), static_cast<int>(sql.size()), &s.st_, nullptr);
    if (rc != SQLITE_OK) return fail(std::string(sqlite3_errmsg(s.db_)));
    return s;
}

Stmt& Stmt::bind(int pos, std::string_view text) {
    note_bind(sqlite3_bind_text64(st_, pos, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Stmt& Stmt::bind(int pos, int64_t v) {
    note_bind(sqlite3_bind_int64(st_, pos, v));
    return *this;
}

void Stmt::note_bind(int rc) {
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Result<bool> Stmt::step() {
    // A parameter that did not bind would run as NULL: the statement must not run at all.
    if (bind_rc_ != SQLITE_OK) {
        std::string msg = std::string("bind failed: ") + sqlite3_errstr(bind_rc_);
        reset();
        return fail(msg);
    }
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    std::string msg = sqlite3_errmsg(db_);
    reset();
    return fail(msg);
}

Status Stmt::run() {
    for (;;) {
        auto r = step();
        if (!r) return fail(r.error());
        if (!*r) break;
    }
    reset();
    return {};
}

void Stmt::reset() {
    bind_rc_ = SQLITE_OK;
    if (!st_) return;
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
}

std::string Stmt::column_text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    if (!p) return {};
    return to_valid_utf8(std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))));
}
int64_t Stmt::column_int(int col) const { return sqlite3_column_int64(st_, col); }
int Stmt::column_type(int col) const { return sqlite3_column_type(st_, col); }

Result<Transaction> Transaction::begin(Db& db) {
    auto s = db.exec("BEGIN IMMEDIATE");
    if (!s) return fail(s.error());
    return Transaction(&db);
}
Transaction::Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
Transaction::~Transaction() {
    if (db_) (void)db_->exec("ROLLBACK");
}
Status Transaction::commit() {
    if (!db_) return fail("transaction already ended");
    auto s = db_->exec("COMMIT");
    if (!s) return s;  // still open: the destructor rolls back
    db_ = nullptr;
    return {};
}

}  // namespace vyk::sql
