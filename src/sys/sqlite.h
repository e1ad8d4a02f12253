#pragma once
// A thin RAII layer over the SQLite C API: connection, prepared statement, IMMEDIATE transaction.
// Errors are the library's own texts (sqlite3_errmsg / sqlite3_errstr). All SQL binds its
// parameters; a statement that a loop reuses is prepared once per connection.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/output.h"
#include "sys/result.h"

namespace vyk::sql {

class Db {
public:
    Db() = default;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    Db(Db&& o) noexcept;
    Db& operator=(Db&& o) noexcept;
    ~Db();

    // Opens (creating) `path`, sets the busy time-out first, then switches to WAL and checks
    // that the journal mode really is "wal". A symbolic link at `path` or at a side file ("-wal",
    // "-shm", "-journal") is refused ("<path>: is a symbolic link"), and so is a side file or
    // `path` that is no regular file; links in the directories above are followed. A database it
    // creates is the user's alone (0600), and so are its side files.
    //
    // The database is opened by the path given, through a file-system layer of ours that is
    // SQLite's own but for one thing: it names the files by that path, without resolving the
    // links in it (SQLite's would, and so take a path through the home's open directory,
    // "/proc/self/fd/N/...", back to the home's path, which may lead elsewhere by then). The
    // kernel follows the links above the file, so a home under a linked directory still works;
    // a link at the file itself is refused with SQLITE_OPEN_NOFOLLOW, and nothing is created or
    // written where a link points.
    // The busy wait is `sqlite3_busy_timeout`, or inside a hook the budget's handler (sys/budget);
    // no connection sets PRAGMA busy_timeout afterwards, which would replace that handler. The
    // switch to WAL is retried while it fails with SQLITE_BUSY, within the busy time-out: it is
    // refused at once, without the busy handler, while another connection is closing.
    static Result<Db> open(const std::filesystem::path& path, int busy_timeout_ms = 5000);

    // How long the connection waits for another connection's lock from now on, as `open` sets it.
    Status set_busy_wait(int busy_timeout_ms);

    // Runs one or more statements that bind nothing and return no rows of interest.
    Status exec(std::string_view sql);
    // For a short-lived process whose commits may be undone by a power loss (never by a crash of
    // a process): commits in WAL mode do not sync (`synchronous=NORMAL`), and the last close
    // leaves the WAL to the next checkpoint instead of checkpointing it.
    Status relax_durability();
    sqlite3* handle() const { return db_; }
    int64_t changes() const { return sqlite3_changes64(db_); }

private:
    sqlite3* db_ = nullptr;
};

// A prepared statement; binds by position (1-based) and resets and clears its bindings on every
// `reset()` and before re-use.
class Stmt {
public:
    Stmt() = default;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt(Stmt&& o) noexcept;
    Stmt& operator=(Stmt&& o) noexcept;
    ~Stmt();

    static Result<Stmt> prepare(Db& db, std::string_view sql);

    // A bind that fails is remembered: the next `step` or `run` fails with it instead of running
    // the statement with a NULL in that place.
    Stmt& bind(int pos, std::string_view text);
    Stmt& bind(int pos, int64_t v);

    // Steps once: true with a row, false when done, an error otherwise.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Status run();
    void reset();

    // Typed columns of the current row (0-based). Text that is not valid UTF-8 is repaired.
    std::string column_text(int col) const;
    int64_t column_int(int col) const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int column_type(int col) const;

private:
    void note_bind(int rc);

    sqlite3_stmt* st_ = nullptr;
    sqlite3* db_ = nullptr;
    int bind_rc_ = SQLITE_OK;  // the first failed bind since the last reset
};

// Whether `error`, a text of this layer (named or not), says the lock was not had within the
// connection's busy wait: SQLite's "database is locked", which a caller may try again later.
bool busy_error(std::string_view error);

// BEGIN IMMEDIATE on construction (see `begin`); rolls back unless committed.
class Transaction {
public:
    static Result<Transaction> begin(Db& db);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction(Transaction&& o) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Status commit();

private:
    explicit Transaction(Db* db) : db_(db) {}
    Db* db_ = nullptr;
    StderrHold held_;  // what was said in the transaction goes out once it has ended
};

}  // namespace vyk::sql
