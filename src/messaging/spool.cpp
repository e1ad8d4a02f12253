#include "messaging/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <utility>
#include <system_error>

#include <fmt/format.h>

#include "messaging/spool_marker.h"
#include "perch/paths.h"
#include "sys/dirs.h"
#include "sys/fd.h"
#include "sys/proc.h"
#include "sys/time.h"
#include "sys/text.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";
// Passes read pending rows only; without this they would scan every delivered row ever kept.
constexpr std::string_view kPendingIndex =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages (id) WHERE delivered = 0";
// Delivered rows are kept, so the table only grows: without this every purge of expired rows
// would read all of it, in each hook and poll pass. Rows without a lifetime are not in it.
constexpr std::string_view kExpiringIndex =
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (created_at + ttl_seconds) WHERE ttl_seconds > 0";

constexpr std::string_view kInsertOrdinary =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kInsertClaimed =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, claim) VALUES (?1, ?2, ?3, ?4, 0, ?5)";
constexpr std::string_view kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 1)";
constexpr std::string_view kPurge = "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
// The picks of a drain, in id order. A claimed row's sender and body are not read (a held row
// may be large and is not ours): they come from `kRowText` once its claim proves void.
constexpr std::string_view kPickAny =
    "SELECT id, claim, CASE WHEN claim IS NULL THEN from_id END, CASE WHEN claim IS NULL THEN body END "
    "FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kPickNonDeferred =
    "SELECT id, claim, CASE WHEN claim IS NULL THEN from_id END, CASE WHEN claim IS NULL THEN body END "
    "FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
// The claimers' walk: the pick with the row's time and kind.
constexpr std::string_view kWalk =
    "SELECT id, claim, CASE WHEN claim IS NULL THEN from_id END, CASE WHEN claim IS NULL THEN body END, "
    "created_at, deferred FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kClaimsAny = "SELECT claim FROM messages WHERE delivered = 0";
constexpr std::string_view kClaimsNonDeferred = "SELECT claim FROM messages WHERE delivered = 0 AND deferred = 0";
constexpr std::string_view kRowText = "SELECT from_id, body FROM messages WHERE id = ?1";
constexpr std::string_view kClaim = "UPDATE messages SET claim = ?2 WHERE id = ?1";
// The second transaction touches a row only while the claim is still ours.
constexpr std::string_view kMarkClaimed =
    "UPDATE messages SET delivered = 1, claim = NULL WHERE id = ?1 AND claim = ?2";
constexpr std::string_view kRelease = "UPDATE messages SET claim = NULL WHERE id = ?1 AND claim = ?2";
// A row of ours whose sender keeps the message itself: it was never the spool's.
constexpr std::string_view kWithdraw = "DELETE FROM messages WHERE id = ?1 AND claim = ?2";
constexpr std::string_view kMakeOrdinaryClaimed =
    "UPDATE messages SET deferred = 0, claim = NULL WHERE id = ?1 AND claim = ?2";
constexpr std::string_view kPeek =
    "SELECT id, from_id, body, created_at, deferred FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kCountNonDeferred =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR created_at + "
    "ttl_seconds >= ?1)";
constexpr std::string_view kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1";

// Rows claimed at once by a drain of everything: two short transactions per batch, and a
// consumer killed mid-batch leaves at most this many rows to be shown again.
constexpr int64_t kDrainBatch = 16;

// The column names of `messages`; empty when they cannot be read (the ALTERs then just run).
std::set<std::string> column_names(sql::Db& db) {
    std::set<std::string> names;
    auto st = sql::Stmt::prepare(db, "SELECT name FROM pragma_table_info('messages')");
    if (!st) return names;
    for (auto row = st->step(); row && *row; row = st->step()) names.insert(st->column_text(0));
    return names;
}

bool unsafe_component(std::string_view id) {
    return id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
           id.find('\0') != std::string_view::npos;
}

template <class T>
Result<T> named(std::string_view id, const fs::path& base, Result<T> r) {
    if (!r) return fail(spool_error(id, base, std::move(r.error())));
    return r;
}

// Which claims keep a row from us: those of a live process other than this one. Each holder is
// looked at once per walk.
class Claims {
public:
    const std::string& own() {
        if (own_.empty()) own_ = own_process_identity();
        return own_;
    }
    // True when the claim in column `col` of the row `st` stands on names a live process other
    // than this one.
    bool held_elsewhere(const sql::Stmt& st, int col) {
        if (st.column_type(col) == SQLITE_NULL) return false;
        std::string holder = st.column_text(col);
        if (holder == own()) return false;
        auto it = alive_.find(holder);
        if (it == alive_.end()) {
            const bool alive = process_identity_alive(holder);
            it = alive_.emplace(std::move(holder), alive).first;
        }
        return it->second;
    }

private:
    std::string own_;
    std::map<std::string, bool> alive_;
};

// The sender and body of row `id`, for a row whose claim was void.
Result<Delivery> row_text(sql::Stmt& text, int64_t id) {
    text.reset();
    auto row = text.bind(1, id).step();
    if (!row) return fail(row.error());
    if (!*row) return fail("a claimed row vanished");
    Delivery d{text.column_text(0), text.column_text(1)};
    text.reset();
    return d;
}

// Claims need no durability: a claim that a power loss undoes is no claim, and after a reboot
// every claim is void anyway (its boot id is not this boot's). So while this lives the
// connection's commits skip the sync it keeps for the marks.
class UnsyncedClaims {
public:
    explicit UnsyncedClaims(sql::Db& db) : db_(db) {
        auto st = sql::Stmt::prepare(db, "PRAGMA synchronous");
        if (!st) return;
        if (auto row = st->step(); row && *row) level_ = st->column_int(0);
        st->reset();
        if (level_ > 1) (void)db_.exec("PRAGMA synchronous=NORMAL");
    }
    ~UnsyncedClaims() {
        if (level_ > 1) (void)db_.exec(fmt::format("PRAGMA synchronous={}", level_));
    }
    UnsyncedClaims(const UnsyncedClaims&) = delete;
    UnsyncedClaims& operator=(const UnsyncedClaims&) = delete;

private:
    sql::Db& db_;
    int64_t level_ = 0;
};

// Runs each statement (bound to a row id and our claim) over its ids, in one transaction: the
// first claims rows, the second settles them.
Status for_claimed(sql::Db& db, std::initializer_list<std::pair<sql::Stmt*, const std::vector<int64_t>*>> steps,
                   std::string_view own) {
    auto tx = sql::Transaction::begin(db);
    if (!tx) return fail(tx.error());
    for (const auto& [st, ids] : steps)
        for (int64_t row : *ids) {
            st->reset();
            st->bind(1, row).bind(2, own);
            if (auto s = st->run(); !s) return s;
        }
    return tx->commit();
}

// Inserts one row with `sql` (bound: sender, body, time, lifetime, and `claim` when given) and
// writes the marker; the row's id.
Result<int64_t> insert_on(sql::Db& db, std::string_view sql, std::string_view id, std::string_view from_id,
                          std::string_view body, std::optional<std::string_view> claim) {
    auto st = sql::Stmt::prepare(db, sql);
    if (!st) return fail(st.error());
    auto tx = sql::Transaction::begin(db);
    if (!tx) return fail(tx.error());
    // The marker is written under the write lock, before the commit: a hook takes it away before
    // it locks the spool to claim, so either that claim sees this row or the marker is back after
    // it was taken, even when this process dies right after its commit.
    touch_has_messages(id);
    st->bind(1, from_id).bind(2, body).bind(3, now_epoch_secs()).bind(4, int64_t{0});
    if (claim) st->bind(5, *claim);
    if (auto s = st->run(); !s) return fail(s.error());
    const int64_t row = sqlite3_last_insert_rowid(db.handle());
    if (auto s = tx->commit(); !s) return fail(s.error());
    touch_has_messages(id);
    return row;
}

Status insert(std::string_view sql, std::string_view id, std::string_view from_id, std::string_view body,
              const fs::path& base) {
    auto db = open_spool(id, base);
    if (!db) return fail(db.error());
    auto row = insert_on(*db, sql, id, from_id, body, std::nullopt);
    if (!row) return fail(row.error());
    return {};
}

Result<int64_t> count(std::string_view sql, std::string_view id, const fs::path& base) {
    auto db = open_spool(id, base);
    if (!db) return fail(db.error());
    auto st = sql::Stmt::prepare(*db, sql);
    if (!st) return fail(st.error());
    st->bind(1, now_epoch_secs());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("count returned no row");
    return st->column_int(0);
}

struct Claimed {
    int64_t id;
    Delivery row;
};

// The statements of one drain on one connection, prepared once.
struct DrainStatements {
    sql::Stmt pick, text, claim, mark, release, withdraw;
};

struct BatchOutcome {
    size_t handed_on = 0;
    size_t claimed = 0;
    bool refused = false;
    bool held_elsewhere = false;
};
// Claims up to `limit` rows (one short transaction), hands each on with no transaction open, then
// marks those handed on and releases the rest (another). Rows handed on whose mark failed go to
// `carry`, when there is one.
Result<BatchOutcome> drain_batch(sql::Db& db, DrainStatements& s, Claims& claims, int64_t limit,
                                 const SpoolConsumer& consumer, DrainCarry* carry) {
    BatchOutcome out;
    std::vector<Claimed> batch;
    {
        const UnsyncedClaims unsynced(db);
        auto tx = sql::Transaction::begin(db);
        if (!tx) return fail(tx.error());
        std::vector<size_t> void_claims;  // positions in `batch` whose text is still to be read
        s.pick.reset();
        while (batch.size() < static_cast<size_t>(limit)) {
            auto row = s.pick.step();
            if (!row) return fail(row.error());
            if (!*row) break;
            const int64_t id = s.pick.column_int(0);
            if (s.pick.column_type(1) == SQLITE_NULL) {
                // Text that is not UTF-8 comes back repaired, so one bad row never blocks the rest.
                batch.push_back({id, Delivery{s.pick.column_text(2), s.pick.column_text(3)}});
            } else if (claims.held_elsewhere(s.pick, 1)) {
                out.held_elsewhere = true;
            } else {
                void_claims.push_back(batch.size());
                batch.push_back({id, {}});
            }
        }
        s.pick.reset();
        if (batch.empty()) return out;
        for (size_t at : void_claims) {
            auto d = row_text(s.text, batch[at].id);
            if (!d) return fail(d.error());
            batch[at].row = std::move(*d);
        }
        for (const auto& c : batch) {
            s.claim.reset();
            s.claim.bind(1, c.id).bind(2, claims.own());
            if (auto st = s.claim.run(); !st) return fail(st.error());
        }
        if (auto st = tx->commit(); !st) return fail(st.error());
    }
    out.claimed = batch.size();
    std::vector<int64_t> handed, rest;
    auto marked_at = std::chrono::steady_clock::now();
    // Not made now (the lock not had), the mark is made with the rest below.
    const auto mark_handed = [&] {
        if (!handed.empty() && for_claimed(db, {{&s.mark, &handed}}, claims.own())) handed.clear();
        marked_at = std::chrono::steady_clock::now();
    };
    // A consumer whose output is about to block has them marked first (D9).
    struct Offer {
        DrainCarry* carry;
        ~Offer() {
            if (carry) carry->mark_handed = nullptr;
        }
    } offer{carry};
    if (carry) carry->mark_handed = mark_handed;
    for (const auto& c : batch) {
        if (!out.refused && !handed.empty() && std::chrono::steady_clock::now() - marked_at >= kMarkSlowBatchAfter)
            mark_handed();
        if (!out.refused && consumer(c.row)) {
            handed.push_back(c.id);
            ++out.handed_on;
        } else {
            out.refused = true;
            rest.push_back(c.id);
        }
    }
    if (auto st = for_claimed(db, {{&s.mark, &handed}, {&s.release, &rest}}, claims.own()); !st) {
        if (carry) carry->unmarked.insert(carry->unmarked.end(), handed.begin(), handed.end());
        return fail(st.error());
    }
    return out;
}

Result<std::vector<std::string>> collect(std::string_view id, Consume consume, SpoolRows rows, const fs::path& base) {
    std::vector<std::string> texts;
    const auto take = [&](const Delivery& d) {
        texts.push_back(render_spool_row(d.from, d.body));
        return true;
    };
    auto n = drain_into(id, consume, rows, take, base);
    if (!n) return fail(n.error());
    return texts;
}

}  // namespace

namespace {

Result<sql::Db> open_unnamed(std::string_view id, const fs::path& base, int busy_ms) {
    if (unsafe_component(id)) return fail(fmt::format("Refusing an unsafe perch id: \"{}\"", id));
    const fs::path dir = base / fs::path(std::string(id));
    // The error names the directory: one that cannot be made (a file there, a link loop) is found.
    if (auto made = make_dirs(dir); !made) return fail(made.error());
    // Busy time-out first, then WAL, checked: the other order fails at once under contention.
    auto db = sql::Db::open(dir / "spool.db", busy_ms);
    if (!db) return fail(db.error());
    if (auto s = db->exec(kCreateTable); !s) return fail(s.error());
    // Spools made before these columns existed gain them. Only a missing column is added: a
    // failing ALTER still takes the write lock, which every concurrent sender would wait on.
    const auto columns = column_names(*db);
    if (!columns.count("delivered"))
        (void)db->exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
    if (!columns.count("deferred"))
        (void)db->exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
    // The process that holds the row while it hands it on; NULL while nobody does.
    if (!columns.count("claim")) (void)db->exec("ALTER TABLE messages ADD COLUMN claim TEXT");
    if (auto s = db->exec(kPendingIndex); !s) return fail(s.error());
    if (auto s = db->exec(kExpiringIndex); !s) return fail(s.error());
    return db;
}

}  // namespace

Result<sql::Db> open_spool(std::string_view id, const fs::path& base, int busy_ms) {
    return named(id, base, open_unnamed(id, base, busy_ms));
}

Status purge_expired(sql::Db& db) {
    auto st = sql::Stmt::prepare(db, kPurge);
    if (!st) return fail(st.error());
    st->bind(1, now_epoch_secs());
    return st->run();
}

void mark_if_pending(std::string_view id, const fs::path& base) {
    struct stat st {};
    if (unsafe_component(id) || ::lstat((base / fs::path(std::string(id)) / "spool.db").c_str(), &st) != 0) return;
    const auto pending = pending_count(id, base);
    if (!pending || *pending > 0) touch_has_messages(id);
}

// SQLite's own texts ("database is locked") do not say which of the perches' spools it was. A text
// that begins with the perch directory names it already (a link refused at the database, a
// directory that cannot be made), and an unsafe id has no file. The path is written out
// (`printable`), as every path in the home's lines is.
std::string spool_error(std::string_view id, const fs::path& base, std::string text) {
    if (unsafe_component(id)) return text;
    const fs::path dir = base / fs::path(std::string(id));
    const std::string prefix = printable(dir.native());
    if (text.starts_with(prefix) &&
        (text.size() == prefix.size() || text[prefix.size()] == ':' || text[prefix.size()] == '/'))
        return text;
    return printable((dir / "spool.db").native()) + ": " + text;
}

std::string render_spool_row(std::string_view from_id, std::string_view body) {
    if (from_id.empty()) return std::string(body);
    return fmt::format("__REPLY_TO__:{}\n{}", from_id, body);
}

Status spool_message(std::string_view id, std::string_view from_id, std::string_view body, const fs::path& base) {
    return named(id, base, insert(kInsertOrdinary, id, from_id, body, base));
}

Status spool_message_deferred(std::string_view id, std::string_view from_id, std::string_view body,
                              const fs::path& base) {
    return named(id, base, insert(kInsertDeferred, id, from_id, body, base));
}

Result<size_t> drain_into(std::string_view id, Consume consume, SpoolRows rows, const SpoolConsumer& consumer,
                          const fs::path& base) {
    auto db = open_spool(id, base);
    if (!db) return fail(db.error());
    return named(id, base, drain_into(*db, consume, rows, consumer));
}

Result<size_t> drain_into(sql::Db& db, Consume consume, SpoolRows rows, const SpoolConsumer& consumer,
                          DrainCarry* carry) {
    Claims claims;
    auto prepare = [&](std::string_view text, sql::Stmt& into) -> Status {
        auto st = sql::Stmt::prepare(db, text);
        if (!st) return fail(st.error());
        into = std::move(*st);
        return {};
    };
    DrainStatements s;
    for (const auto& [text, into] : {std::pair{rows == SpoolRows::any ? kPickAny : kPickNonDeferred, &s.pick},
                                     std::pair{kRowText, &s.text}, std::pair{kClaim, &s.claim},
                                     std::pair{kMarkClaimed, &s.mark}, std::pair{kRelease, &s.release},
                                     std::pair{kWithdraw, &s.withdraw}})
        if (auto st = prepare(text, *into); !st) return fail(st.error());
    // Rows an earlier pass handed on and could not mark are marked, and rows to withdraw removed,
    // before anything is picked: they are still claimed by us, and a pick would take them again.
    if (carry && !(carry->unmarked.empty() && carry->withdrawn.empty())) {
        if (auto st = for_claimed(db, {{&s.mark, &carry->unmarked}, {&s.withdraw, &carry->withdrawn}}, claims.own());
            !st)
            return fail(st.error());
        carry->unmarked.clear();
        carry->withdrawn.clear();
    }
    if (carry) carry->held_elsewhere = false;
    if (auto st = purge_expired(db); !st) return fail(st.error());
    const int64_t limit = consume == Consume::one ? 1 : kDrainBatch;
    size_t total = 0;
    for (;;) {
        auto b = drain_batch(db, s, claims, limit, consumer, carry);
        if (!b) return fail(b.error());
        total += b->handed_on;
        if (carry && b->held_elsewhere) carry->held_elsewhere = true;
        if (consume == Consume::one || b->refused || b->claimed < static_cast<size_t>(limit)) return total;
    }
}

Result<int64_t> insert_claimed(sql::Db& db, std::string_view id, std::string_view from_id, std::string_view body) {
    Claims claims;
    return insert_on(db, kInsertClaimed, id, from_id, body, claims.own());
}

Status settle_claimed(sql::Db& db, const std::vector<int64_t>& delivered, const std::vector<int64_t>& released,
                      const std::vector<int64_t>& withdrawn) {
    if (delivered.empty() && released.empty() && withdrawn.empty()) return {};
    auto mark = sql::Stmt::prepare(db, kMarkClaimed);
    if (!mark) return fail(mark.error());
    auto release = sql::Stmt::prepare(db, kRelease);
    if (!release) return fail(release.error());
    auto withdraw = sql::Stmt::prepare(db, kWithdraw);
    if (!withdraw) return fail(withdraw.error());
    Claims claims;
    return for_claimed(db, {{&*mark, &delivered}, {&*release, &released}, {&*withdraw, &withdrawn}}, claims.own());
}

Result<bool> claimable_rows(sql::Db& db, SpoolRows rows) {
    auto st = sql::Stmt::prepare(db, rows == SpoolRows::any ? kClaimsAny : kClaimsNonDeferred);
    if (!st) return fail(st.error());
    Claims claims;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) return false;
        if (!claims.held_elsewhere(*st, 0)) return true;
    }
}

Result<std::optional<std::string>> drain_one(std::string_view id, const fs::path& base) {
    auto texts = collect(id, Consume::one, SpoolRows::any, base);
    if (!texts) return fail(texts.error());
    if (texts->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(texts->front()));
}

Result<std::vector<std::string>> drain_all(std::string_view id, const fs::path& base) {
    return collect(id, Consume::all, SpoolRows::any, base);
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view id, const fs::path& base) {
    return collect(id, Consume::all, SpoolRows::non_deferred, base);
}

Result<int64_t> pending_count(std::string_view id, const fs::path& base) {
    return named(id, base, count(kCount, id, base));
}

Result<int64_t> pending_count_non_deferred(std::string_view id, const fs::path& base) {
    return named(id, base, count(kCountNonDeferred, id, base));
}

namespace {

// The row `kPeek` stands on.
SpoolRow row_of(const sql::Stmt& st) {
    return {st.column_int(0), st.column_text(1), st.column_text(2), st.column_int(3), st.column_int(4) != 0};
}

// Every pending row in id order; an error rather than a list cut short, which would pass for the
// whole spool.
Result<std::vector<SpoolRow>> pending_rows(sql::Db& db) {
    auto st = sql::Stmt::prepare(db, kPeek);
    if (!st) return fail(st.error());
    std::vector<SpoolRow> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        out.push_back(row_of(*st));
    }
    return out;
}

}  // namespace

Result<std::vector<SpoolRow>> peek_all(std::string_view id, const fs::path& base) {
    return named(id, base, [&]() -> Result<std::vector<SpoolRow>> {
        auto db = open_spool(id, base);
        if (!db) return fail(db.error());
        if (auto s = purge_expired(*db); !s) return fail(s.error());
        return pending_rows(*db);
    }());
}

Status mark_delivered(std::string_view id, const std::vector<int64_t>& ids, const fs::path& base) {
    if (ids.empty()) return {};
    return named(id, base, [&]() -> Status {
        auto db = open_spool(id, base);
        if (!db) return fail(db.error());
        auto mark = sql::Stmt::prepare(*db, kMark);
        if (!mark) return fail(mark.error());
        auto tx = sql::Transaction::begin(*db);
        if (!tx) return fail(tx.error());
        for (int64_t row : ids) {
            mark->reset();
            mark->bind(1, row);
            if (auto s = mark->run(); !s) return s;
        }
        return tx->commit();
    }());
}

namespace {

Result<ClaimOutcome> claim_rows(std::string_view id, const SpoolRowClaimer& claimer, const SpoolHandOn& hand_on,
                                const fs::path& base) {
    auto db = open_spool(id, base);
    if (!db) return fail(db.error());
    // A claim only marks rows: a mark that a power loss undoes shows its message again (or leaves
    // it deferred, for the hooks), it never loses one. So the hooks, which claim on every tool
    // call, commit without a sync and leave the checkpoint to the poll and SQLite's automatic one.
    if (auto s = db->relax_durability(); !s) return fail(s.error());
    Claims claims;
    ClaimOutcome out;
    std::vector<int64_t> taken, left;
    auto claim = sql::Stmt::prepare(*db, kClaim);
    if (!claim) return fail(claim.error());
    {
        auto tx = sql::Transaction::begin(*db);
        if (!tx) return fail(tx.error());
        if (auto s = purge_expired(*db); !s) return fail(s.error());
        auto st = sql::Stmt::prepare(*db, kWalk);
        if (!st) return fail(st.error());
        std::optional<sql::Stmt> text;  // for a row whose claim was void: rare
        // One row in memory at a time: a backlog can hold far more than any claimer takes.
        for (;;) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            SpoolRow r{st->column_int(0), {}, {}, st->column_int(4), st->column_int(5) != 0};
            if (st->column_type(1) == SQLITE_NULL) {
                r.from_id = st->column_text(2);
                r.body = st->column_text(3);
            } else if (claims.held_elsewhere(*st, 1)) {
                out.held_elsewhere = true;
                continue;
            } else {
                if (!text) {
                    auto prepared = sql::Stmt::prepare(*db, kRowText);
                    if (!prepared) return fail(prepared.error());
                    text.emplace(std::move(*prepared));
                }
                auto d = row_text(*text, r.id);
                if (!d) return fail(d.error());
                r.from_id = std::move(d->from);
                r.body = std::move(d->body);
            }
            const ClaimStep step = claimer(r);
            if (step == ClaimStep::stop) break;
            (step == ClaimStep::take ? taken : left).push_back(r.id);
        }
        st->reset();
        for (const auto* ids : {&taken, &left})
            for (int64_t row : *ids) {
                claim->reset();
                claim->bind(1, row).bind(2, claims.own());
                if (auto s = claim->run(); !s) return fail(s.error());
            }
        if (auto s = tx->commit(); !s) return fail(s.error());
    }
    if (taken.empty() && left.empty()) return out;
    // Handed on with no transaction open: a hook whose output blocks holds no lock.
    const bool handed = hand_on();
    auto settle_taken = sql::Stmt::prepare(*db, handed ? kMarkClaimed : kRelease);
    if (!settle_taken) return fail(settle_taken.error());
    auto settle_left = sql::Stmt::prepare(*db, handed ? kMakeOrdinaryClaimed : kRelease);
    if (!settle_left) return fail(settle_left.error());
    if (auto s = for_claimed(*db, {{&*settle_taken, &taken}, {&*settle_left, &left}}, claims.own()); !s)
        return fail(s.error());
    if (handed) out.marked = taken.size();
    return out;
}

}  // namespace

Result<ClaimOutcome> claim_pending(std::string_view id, const SpoolRowClaimer& claimer, const SpoolHandOn& hand_on,
                                   const fs::path& base) {
    return named(id, base, claim_rows(id, claimer, hand_on, base));
}

namespace {

// A link there counts: opening it is refused, where passing over a dangling one would go on as if
// the perch had no spool.
bool spool_exists(std::string_view id, const fs::path& base) {
    std::error_code ec;
    return !unsafe_component(id) && fs::exists(fs::symlink_status(base / fs::path(std::string(id)) / "spool.db", ec));
}

}  // namespace

Result<int64_t> last_row_id(std::string_view id, const fs::path& base) {
    if (!spool_exists(id, base)) return int64_t{0};
    return named(id, base, [&]() -> Result<int64_t> {
        auto db = open_spool(id, base);
        if (!db) return fail(db.error());
        // AUTOINCREMENT keeps the highest id ever given here, also once its row is gone.
        auto st = sql::Stmt::prepare(*db, "SELECT seq FROM sqlite_sequence WHERE name = 'messages'");
        if (!st) return fail(st.error());
        auto row = st->step();
        if (!row) return fail(row.error());
        return *row ? st->column_int(0) : int64_t{0};
    }());
}

namespace {

Result<bool> take_one_from_after(std::string_view id, std::string_view from_id, int64_t after_id,
                                 const SpoolConsumer& consumer, const fs::path& base) {
    auto db = open_spool(id, base);
    if (!db) return fail(db.error());
    Claims claims;
    DrainStatements s;
    for (const auto& [text, into] : {std::pair{kRowText, &s.text}, std::pair{kClaim, &s.claim},
                                     std::pair{kMarkClaimed, &s.mark}, std::pair{kRelease, &s.release}}) {
        auto st = sql::Stmt::prepare(*db, text);
        if (!st) return fail(st.error());
        *into = std::move(*st);
    }
    std::optional<Claimed> found;
    {
        const UnsyncedClaims unsynced(*db);
        auto tx = sql::Transaction::begin(*db);
        if (!tx) return fail(tx.error());
        if (auto st = purge_expired(*db); !st) return fail(st.error());
        auto pick = sql::Stmt::prepare(*db,
                                       "SELECT id, claim FROM messages WHERE delivered = 0 AND id > ?1 AND from_id = ?2 "
                                       "ORDER BY id ASC");
        if (!pick) return fail(pick.error());
        pick->bind(1, after_id).bind(2, from_id);
        for (;;) {
            auto row = pick->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            if (claims.held_elsewhere(*pick, 1)) continue;
            found = Claimed{pick->column_int(0), {}};
            break;
        }
        pick->reset();
        if (!found) return false;
        auto d = row_text(s.text, found->id);
        if (!d) return fail(d.error());
        found->row = std::move(*d);
        s.claim.bind(1, found->id).bind(2, claims.own());
        if (auto st = s.claim.run(); !st) return fail(st.error());
        if (auto st = tx->commit(); !st) return fail(st.error());
    }
    const bool handed = consumer(found->row);
    const std::vector<int64_t> ids{found->id};
    if (auto st = for_claimed(*db, {{handed ? &s.mark : &s.release, &ids}}, claims.own()); !st) return fail(st.error());
    return handed;
}

}  // namespace

Result<bool> take_from_after(std::string_view id, std::string_view from_id, int64_t after_id,
                             const SpoolConsumer& consumer, const fs::path& base) {
    if (!spool_exists(id, base)) return false;
    return named(id, base, take_one_from_after(id, from_id, after_id, consumer, base));
}

}  // namespace vyk
