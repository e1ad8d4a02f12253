#pragma once
// A perch's message spool: "spool.db" in base/<id>, table `messages`. Producers insert pending
// rows; consumers take them out in id order. Every call opens its own connection, except those
// given one (a long-running poll keeps its own, see `SpoolWatch`).
//
// Consuming is claim, hand on, settle (D8 in docs/delivery.md; the transactions in docs/spool.md):
// a claim is a row's `claim` naming the consumer's process, taken in one short BEGIN IMMEDIATE
// transaction and settled in a second; no transaction is open while a consumer hands rows on.
//
// Errors name the spool's file: "<base>/<id>/spool.db: database is locked".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/delivery_clocks.h"
#include "messaging/frame.h"
#include "sys/result.h"
#include "sys/sqlite.h"

namespace vyk {

// One pending row, listed without consuming it.
struct SpoolRow {
    int64_t id = 0;
    std::string from_id;  // empty for an anonymous sender
    std::string body;
    int64_t created_at = 0;  // Unix seconds
    bool deferred = false;   // left for the hooks: no poll delivers it
};

// How many rows a drain takes: the oldest pending one, or every pending one.
enum class Consume { one, all };
// Which pending rows a drain takes: deferred ones too, or ordinary rows only.
enum class SpoolRows { any, non_deferred };

// Hands one row on (writes and flushes its line); true once it is out. A false answer stops the
// drain and leaves that row pending.
using SpoolConsumer = std::function<bool(const Delivery& row)>;

// Opens (creating directory, database, table, the late columns and the pending-rows index)
// the spool of `id` under `base`, its connection waiting at most `busy_ms` for a lock. An `id`
// that would not name a single directory is refused.
Result<sql::Db> open_spool(std::string_view id, const std::filesystem::path& base,
                           int busy_ms = static_cast<int>(kSpoolBusyWait.count()));
// Deletes rows whose positive lifetime has run out, delivered or not.
Status purge_expired(sql::Db& db);
// Writes the marker when the spool of `id` under `base` holds pending rows (deferred ones too)
// or cannot be read; a perch without a spool is left as it is. For a perch taken up again: a
// soft stop, an older version or a claim undone by a power loss may have left rows unmarked.
void mark_if_pending(std::string_view id, const std::filesystem::path& base);

// `text`, an error of the spool of `id` under `base`, naming that spool's file unless it names the
// perch directory or something in it already.
std::string spool_error(std::string_view id, const std::filesystem::path& base, std::string text);
// The text a drained row is handed on as: the body, or "__REPLY_TO__:{from}\n{body}".
std::string render_spool_row(std::string_view from_id, std::string_view body);

// Insert a pending ordinary (deferred) row, then write the marker.
Status spool_message(std::string_view id, std::string_view from_id, std::string_view body,
                     const std::filesystem::path& base);
Status spool_message_deferred(std::string_view id, std::string_view from_id, std::string_view body,
                              const std::filesystem::path& base);

// Hands the oldest pending row (`Consume::one`) or every pending row (`Consume::all`) of the
// chosen kind that no other live consumer holds to `consumer`, in id order, in batches (one row,
// or at most 16), marking those the consumer took delivered as D9 says. Returns how many rows were
// handed on.
// On an SQL error the rows of the open batch stay pending, or claimed by this process until it ends.
Result<size_t> drain_into(std::string_view id, Consume consume, SpoolRows rows, const SpoolConsumer& consumer,
                          const std::filesystem::path& base);

// What a long-lived connection's drains carry from one pass to the next.
struct DrainCarry {
    // Handed on, but their mark could not be committed: still claimed by this process, marked at
    // the start of the next drain, never handed on again.
    std::vector<int64_t> unmarked;
    // Rows of ours whose message their sender keeps after all (see `insert_claimed`), not yet
    // removed: still claimed by this process, removed at the start of the next drain, never
    // handed on.
    std::vector<int64_t> withdrawn;
    // The last drain passed over rows that another live consumer holds.
    bool held_elsewhere = false;
    // While a drain hands a row on: marks the rows it handed on before, now (`SpoolWatch::mark_handed`).
    std::function<void()> mark_handed;
};
// The same on a connection made by `open_spool`, `carry` kept by its caller (or none). Its errors
// are SQLite's own texts: the caller names the file.
Result<size_t> drain_into(sql::Db& db, Consume consume, SpoolRows rows, const SpoolConsumer& consumer,
                          DrainCarry* carry = nullptr);
// Inserts a pending ordinary row that this process claims at once, so that no other consumer hands
// it on while this one holds it (a frame taken from its sender before its line is out), then
// writes the marker; the row's id. `id` names the perch for the marker. SQLite's own texts.
Result<int64_t> insert_claimed(sql::Db& db, std::string_view id, std::string_view from_id, std::string_view body);
// In one transaction, each row only while this process claims it: marks `delivered` delivered,
// makes `released` pending for anyone, and removes `withdrawn`. SQLite's own texts.
Status settle_claimed(sql::Db& db, const std::vector<int64_t>& delivered, const std::vector<int64_t>& released,
                      const std::vector<int64_t>& withdrawn);

// Whether some pending row of the kind could be claimed now: unclaimed, or its claim void. Reads
// only (no write lock); SQLite's own texts as errors.
Result<bool> claimable_rows(sql::Db& db, SpoolRows rows);

// The collecting forms: the rendered texts, each row marked delivered as it is collected.
Result<std::optional<std::string>> drain_one(std::string_view id, const std::filesystem::path& base);
Result<std::vector<std::string>> drain_all(std::string_view id, const std::filesystem::path& base);
Result<std::vector<std::string>> drain_non_deferred(std::string_view id, const std::filesystem::path& base);

// Pending rows that have not expired: all kinds, or ordinary rows only.
Result<int64_t> pending_count(std::string_view id, const std::filesystem::path& base);
Result<int64_t> pending_count_non_deferred(std::string_view id, const std::filesystem::path& base);

// Every pending row in id order; consumes nothing.
Result<std::vector<SpoolRow>> peek_all(std::string_view id, const std::filesystem::path& base);
// Marks the listed rows delivered in one transaction; an empty list opens nothing.
Status mark_delivered(std::string_view id, const std::vector<int64_t>& ids, const std::filesystem::path& base);

// What a claimer does with one pending row, met in id order.
enum class ClaimStep {
    take,   // handed on: marked delivered once the claim ends well
    leave,  // stays pending, as an ordinary row even when it was deferred, so that a poll takes it
    stop,   // this row and every later one stay as they are, unread
};
using SpoolRowClaimer = std::function<ClaimStep(const SpoolRow& row)>;
// Called once the walk has ended, when some row was taken or left: hands those on (prints them);
// true once they are out. A false answer changes no row.
using SpoolHandOn = std::function<bool()>;
// What a claim did.
struct ClaimOutcome {
    size_t marked = 0;            // rows taken and marked delivered
    bool held_elsewhere = false;  // some pending row was passed over: another live consumer holds it
};
// Steps through the pending rows (deferred ones too) that no other live consumer holds, in id
// order, one row read at a time, asking `claimer` about each until it answers `stop` or the rows
// run out, and claims those taken or left; then `hand_on`, with no transaction open; when that
// succeeds the taken rows are marked delivered and the left ones made ordinary, else all are
// released. Two claimers never both get a row. On an error none is marked. The commits are safe
// against a crash of any process but not synced: a power loss may undo them, which shows the rows
// again (a claim undone is no claim).
Result<ClaimOutcome> claim_pending(std::string_view id, const SpoolRowClaimer& claimer, const SpoolHandOn& hand_on,
                                   const std::filesystem::path& base);

// The highest row id the spool of `id` has given (0 when it has none, or no spool is there; a
// missing spool is not created). Every later row gets a higher one: ids are never reused.
Result<int64_t> last_row_id(std::string_view id, const std::filesystem::path& base);
// Hands the oldest pending row (deferred too) from `from_id` whose id is above `after_id` and that
// no other live consumer holds to `consumer`, and marks it delivered once the consumer took it;
// every other row stays as it is. True when a row was handed on. A spool that is not there is not
// created.
Result<bool> take_from_after(std::string_view id, std::string_view from_id, int64_t after_id,
                             const SpoolConsumer& consumer, const std::filesystem::path& base);

}  // namespace vyk
