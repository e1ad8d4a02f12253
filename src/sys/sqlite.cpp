#include "sys/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "sys/budget.h"
#include "sys/dir_anchor.h"
#include "sys/fd.h"
#include "sys/text.h"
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

// SQLite's unix layer but for the names: it resolves every link in a database's path into the
// name it then opens the database and its side files by, which would take a path through an
// open directory ("/proc/self/fd/N", a link) back to the text that directory had once. Ours keeps
// the path as given (made absolute) and only tells SQLite whether the file itself is a link, so
// that SQLITE_OPEN_NOFOLLOW still refuses one there.
int keep_path_as_given(sqlite3_vfs* vfs, const char* path, int out_size, char* out) {
    std::string full;
    if (path[0] != '/') {
        std::string cwd(4096, '\0');
        while (!::getcwd(cwd.data(), cwd.size())) {
            if (errno != ERANGE) return SQLITE_CANTOPEN;
            cwd.resize(cwd.size() * 2);
        }
        full = cwd.c_str();
        full += '/';
    }
    full += path;
    (void)vfs;
    if (full.size() >= static_cast<size_t>(out_size)) return SQLITE_CANTOPEN;
    std::memcpy(out, full.c_str(), full.size() + 1);
    struct stat st {};
    if (::lstat(out, &st) == 0 && S_ISLNK(st.st_mode)) return SQLITE_OK_SYMLINK;
    return SQLITE_OK;
}

// The name of our layer, registered once, not as the default (a library of another user of
// SQLite in the process keeps its own).
const char* path_keeping_vfs() {
    static sqlite3_vfs ours = [] {
        sqlite3_vfs copy{};
        if (const sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix")) copy = *unix_vfs;
        copy.zName = "vyk-unix";
        copy.xFullPathname = keep_path_as_given;
        copy.pNext = nullptr;
        return copy;
    }();
    static const int registered = ours.xOpen ? sqlite3_vfs_register(&ours, 0) : SQLITE_ERROR;
    return registered == SQLITE_OK ? ours.zName : nullptr;
}

// A database file or a side file of it that exists but is a link or no regular file (a FIFO, a
// device, a directory). Through a link SQLite would read and write another file (another perch's
// spool) or create one wherever a dangling link points; a FIFO it would open and block on at its
// first read, a device it would read without end.
std::optional<std::string> unusable_part(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        struct stat st {};
        const std::string part = path.native() + suffix;
        const LookupAt at = lookup_at(part.c_str());
        if (::fstatat(at.dir, at.path, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string named = printable(path.native() + suffix);
        if (S_ISLNK(st.st_mode)) return named + ": is a symbolic link";
        if (!S_ISREG(st.st_mode)) return named + ": not a regular file";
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
    if (auto part = unusable_part(path)) return fail(std::move(*part));
    // A new database is its user's alone. SQLite would make it 0644, and it gives the side files
    // ("-wal", "-shm") the database's mode: made here first, empty (an empty file is an empty
    // database), it is 0600, and so are they. One that exists is left as it is.
    if (auto made = open_fd(path, O_RDWR | O_CREAT | O_EXCL, 0600)) (void)made->close();
    Db db;
    // A link put at the name after the look above is refused by SQLite itself.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    // Without our layer SQLite would resolve a path through the home's descriptor back to the
    // home's text, which may lead elsewhere by now.
    const char* vfs = path_keeping_vfs();
    if (vfs == nullptr) return fail(printable(path.native()) + ": SQLite's unix file layer could not be set up");
    int rc = sqlite3_open_v2(path.c_str(), &db.db_, flags, vfs);
    if (rc != SQLITE_OK) {
        if (db.db_ && sqlite3_extended_errcode(db.db_) == SQLITE_CANTOPEN_SYMLINK)
            return fail(printable(path.native()) + ": is a symbolic link");
        std::string msg = db.db_ ? sqlite3_errmsg(db.db_) : sqlite3_errstr(rc);
        return fail(msg);
    }
    sqlite3_extended_result_codes(db.db_, 1);
    // The busy time-out must come first: switching to WAL takes a lock, and without the
    // time-out a concurrent opener fails at once with SQLITE_BUSY.
    if (auto st = db.set_busy_wait(busy_timeout_ms); !st) return fail(st.error());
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

Status Db::set_busy_wait(int busy_timeout_ms) {
    const int rc = budget_active() ? sqlite3_busy_handler(db_, budget_busy_wait,
                                                          reinterpret_cast<void*>(static_cast<intptr_t>(busy_timeout_ms)))
                                   : sqlite3_busy_timeout(db_, busy_timeout_ms);
    if (rc != SQLITE_OK) return fail(std::string(sqlite3_errmsg(db_)));
    return {};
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

Status Db::relax_durability() {
    int off = 0;
    if (sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off) != SQLITE_OK)
        return fail(std::string(sqlite3_errmsg(db_)));
    return exec("PRAGMA synchronous=NORMAL");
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

bool busy_error(std::string_view error) { return error.ends_with(sqlite3_errstr(SQLITE_BUSY)); }

Result<Transaction> Transaction::begin(Db& db) {
    auto s = db.exec("BEGIN IMMEDIATE");
    if (!s) return fail(s.error());
    return Transaction(&db);
}
Transaction::Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)), held_(std::move(o.held_)) {}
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
