/*
 * Keeps the `agents` table of ".registry": each call opens its own connection with
 * `open_registry`, prepares one statement with `run_one`, then binds and steps it. Lookups turn
 * every failure into none, while `list_registrations` and the writes report it. The guarded delete
 * and update match on the pid a row records and report through the change count whether they
 * matched, so a caller holding an old view leaves a newer row alone.
 */
#include "perch/registry.h"

#include <unistd.h>

#include "sys/time.h"

namespace vyk {
namespace {

// Prepares `sql_text` and passes its error on; binding and stepping are left to the caller.
Result<sql::Stmt> run_one(sql::Db& db, std::string_view sql_text) {
    auto st = sql::Stmt::prepare(db, sql_text);
    if (!st) return fail(st.error());
    return st;
}

// The row `st` stands on, read as "SELECT id, address, pid, started".
RegistryRow row_at(const sql::Stmt& st) {
    RegistryRow r{st.column_text(0), st.column_text(1), std::nullopt, st.column_text(3)};
    // Only an integer that fits uint32_t becomes the pid: -1 or 4294967296 leave it none rather
    // than wrap.
    if (st.column_type(2) == SQLITE_INTEGER) {
        const int64_t pid = st.column_int(2);
        if (pid >= 0 && pid <= static_cast<int64_t>(UINT32_MAX)) r.pid = static_cast<uint32_t>(pid);
    }
    return r;
}

}  // namespace

Result<sql::Db> open_registry(const std::filesystem::path& dir, std::chrono::milliseconds wait) {
    // The busy wait is the one `Db::open` installs: `wait`, or in a hook the budget's. A
    // `PRAGMA busy_timeout` here would replace the budget's handler with a plain wait.
    auto db = sql::Db::open(dir / ".registry", static_cast<int>(wait.count()));
    if (!db) return fail(db.error());
    // IF NOT EXISTS makes the schema step harmless on every open; its NOT NULL pid column is why
    // `restore_if_pid` refuses a row without one.
    auto schema = db->exec(
        "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL,"
        " started TEXT NOT NULL)");
    if (!schema) return fail(schema.error());
    return db;
}

Status register_address(std::string_view id, std::string_view address, const std::filesystem::path& dir) {
    auto db = open_registry(dir);
    if (!db) return fail(db.error());
    // Both statements run in one transaction, and any early return leaves `commit` unreached.
    const std::string started = format_timestamp();
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return fail(tx.error());
    // `id <> ?2` spares `id`'s own row, which INSERT OR REPLACE overwrites by primary key.
    // Example: with a and b both on port P, registering b on P deletes a and replaces b.
    auto stale = run_one(*db, "DELETE FROM agents WHERE address = ?1 AND id <> ?2");
    if (!stale) return fail(stale.error());
    if (auto r = stale->bind(1, address).bind(2, id).run(); !r) return r;
    auto ins = run_one(*db, "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
    if (!ins) return fail(ins.error());
    ins->bind(1, id).bind(2, address).bind(3, static_cast<int64_t>(::getpid())).bind(4, started);
    if (auto r = ins->run(); !r) return r;
    return tx->commit();
}

std::optional<Registration> lookup_registration(std::string_view id, const std::filesystem::path& dir) {
    auto db = open_registry(dir);
    if (!db) return std::nullopt;
    auto st = run_one(*db, "SELECT address, pid FROM agents WHERE id = ?1");
    if (!st) return std::nullopt;
    auto row = st->bind(1, id).step();
    // No row, a failed step or a non-text address all give none, so the caller cannot tell them
    // apart.
    if (!row || !*row || st->column_type(0) != SQLITE_TEXT) return std::nullopt;
    Registration r{st->column_text(0), std::nullopt};
    if (st->column_type(1) == SQLITE_INTEGER) {
        const int64_t pid = st->column_int(1);
        if (pid >= 0 && pid <= static_cast<int64_t>(UINT32_MAX)) r.pid = static_cast<uint32_t>(pid);
    }
    return r;
}

std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& dir) {
    auto r = lookup_registration(id, dir);
    if (!r) return std::nullopt;
    return std::move(r->address);
}

Result<std::vector<RegistryRow>> list_registrations(const std::filesystem::path& dir) {
    auto db = open_registry(dir);
    if (!db) return fail(db.error());
    auto st = run_one(*db, "SELECT id, address, pid, started FROM agents ORDER BY id");
    if (!st) return fail(st.error());
    std::vector<RegistryRow> rows;
    // A failing step fails the whole list rather than returning the rows read so far.
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        rows.push_back(row_at(*st));
    }
    return rows;
}

std::optional<RegistryRow> lookup_row(std::string_view id, const std::filesystem::path& dir) {
    auto db = open_registry(dir);
    if (!db) return std::nullopt;
    auto st = run_one(*db, "SELECT id, address, pid, started FROM agents WHERE id = ?1");
    if (!st) return std::nullopt;
    auto row = st->bind(1, id).step();
    if (!row || !*row) return std::nullopt;
    return row_at(*st);
}

std::optional<uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& dir) {
    auto r = lookup_registration(id, dir);
    if (!r) return std::nullopt;
    return r->pid;
}

Status unregister(std::string_view id, const std::filesystem::path& dir) {
    auto db = open_registry(dir);
    if (!db) return fail(db.error());
    auto st = run_one(*db, "DELETE FROM agents WHERE id = ?1");
    if (!st) return fail(st.error());
    return st->bind(1, id).run();
}

Result<bool> unregister_if_pid(std::string_view id, uint32_t pid, const std::filesystem::path& dir,
                               std::chrono::milliseconds wait) {
    auto db = open_registry(dir, wait);
    if (!db) return fail(db.error());
    auto st = run_one(*db, "DELETE FROM agents WHERE id = ?1 AND pid = ?2");
    if (!st) return fail(st.error());
    if (auto r = st->bind(1, id).bind(2, static_cast<int64_t>(pid)).run(); !r) return fail(r.error());
    // With `id` the primary key this is 0 or 1; 0 means there was no row, or the row recorded
    // another pid.
    return db->changes() > 0;
}

Result<bool> restore_if_pid(std::string_view id, uint32_t pid, const RegistryRow& previous,
                            const std::filesystem::path& dir, std::chrono::milliseconds wait) {
    // Returns false without opening the registry: the pid column is NOT NULL, so a row lacking one
    // cannot be written back.
    if (!previous.pid) return false;
    auto db = open_registry(dir, wait);
    if (!db) return fail(db.error());
    // Example: standing in as 200 for previous pid 100, a row at 200 becomes 100 and gives true; a
    // row taken by 300 meanwhile stays as it is and gives false.
    auto st = run_one(*db, "UPDATE agents SET address = ?1, pid = ?2, started = ?3 WHERE id = ?4 AND pid = ?5");
    if (!st) return fail(st.error());
    st->bind(1, previous.address)
        .bind(2, static_cast<int64_t>(*previous.pid))
        .bind(3, previous.started)
        .bind(4, id)
        .bind(5, static_cast<int64_t>(pid));
    if (auto r = st->run(); !r) return fail(r.error());
    return db->changes() > 0;
}

}  // namespace vyk
