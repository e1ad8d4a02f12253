#include "messaging/spool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "messaging/spool_marker.h"
#include "messaging/spool_watch.h"
#include "perch/paths.h"
#include "support/case_name.h"
#include "sys/budget.h"
#include "sys/proc.h"
#include "sys/time.h"
#include "support/fork_helpers.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// "m<i>" (built with fmt: g++ 12 warns falsely on a literal + std::to_string).
std::string numbered(int i) { return fmt::format("m{}", i); }

class Spool : public test::HomeTest {
protected:
    fs::path base() const { return vykery_dir(); }
    fs::path db_path() const { return base() / "quarn" / "spool.db"; }

    void put(std::string_view from, std::string_view body) { ASSERT_TRUE(spool_message("quarn", from, body, base())); }

    // The `delivered` column in id order.
    std::vector<int64_t> delivered_flags() {
        auto db = sql::Db::open(db_path());
        auto st = sql::Stmt::prepare(*db, "SELECT delivered FROM messages ORDER BY id");
        std::vector<int64_t> out;
        while (*st->step()) out.push_back(st->column_int(0));
        return out;
    }
    void exec(const std::string& sql) {
        auto db = sql::Db::open(db_path());
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->exec(sql)) << sql;
    }
    // How many rows carry a claim.
    int64_t claimed_rows() {
        auto db = sql::Db::open(db_path());
        auto st = sql::Stmt::prepare(*db, "SELECT COUNT(*) FROM messages WHERE claim IS NOT NULL");
        return st && *st->step() ? st->column_int(0) : -1;
    }
    void set_claims(const std::string& holder) {
        auto db = sql::Db::open(db_path());
        ASSERT_TRUE(db) << db.error();
        auto st = sql::Stmt::prepare(*db, "UPDATE messages SET claim = ?1");
        ASSERT_TRUE(st) << st.error();
        ASSERT_TRUE(st->bind(1, holder).run());
    }
};

// A drainer in a child process that holds what it claimed, as a poll whose output is blocked
// does: its consumer says so at the first row, then waits for our word to hand its rows on or to
// refuse them, or for its end.
class Holder {
public:
    Holder(const fs::path& base, Consume consume) {
        if (::pipe(up_) != 0 || ::pipe(down_) != 0) return;
        pid_ = test::fork_child([&] {
            ::close(up_[0]);
            ::close(down_[1]);
            char answer = 0;
            const auto hold = [&](const Delivery&) {
                if (answer == 0) {
                    (void)!::write(up_[1], "h", 1);
                    if (::read(down_[0], &answer, 1) != 1) answer = 'n';
                }
                return answer == 'y';
            };
            return drain_into("quarn", consume, SpoolRows::any, hold, base) ? 0 : 2;
        });
        ::close(up_[1]);
        ::close(down_[0]);
        char c = 0;
        holding_ = pid_ > 0 && ::read(up_[0], &c, 1) == 1;  // a child that ended closed its end
    }
    ~Holder() {
        if (pid_ > 0 && !ended_) kill();
        ::close(up_[0]);
        ::close(down_[1]);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool holding() const { return holding_; }
    // Lets it hand its rows on (`take`) or refuse them; its exit code.
    int finish(bool take) {
        (void)!::write(down_[1], take ? "y" : "n", 1);
        ended_ = true;
        return test::wait_child(pid_);
    }
    int kill() {
        ::kill(pid_, SIGKILL);
        ended_ = true;
        return test::wait_child(pid_);
    }

private:
    int up_[2] = {-1, -1}, down_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool holding_ = false, ended_ = false;
};

// What a ring takes as its answer: the first row of the one sender after a given id; the rest
// stays exactly as it was.
TEST_F(Spool, TakeFromAfterTakesOnlyTheSendersLaterRow) {
    auto none = last_row_id("quarn", base());
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, 0);
    EXPECT_FALSE(fs::exists(db_path()));  // looking creates no spool
    EXPECT_FALSE(*take_from_after("quarn", "carol", 0, [](const Delivery&) { return true; }, base()));
    EXPECT_FALSE(fs::exists(db_path()));

    put("carol", "before");
    put("bob", "other");
    const auto after = last_row_id("quarn", base());
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 2);
    put("bob", "later other");
    ASSERT_TRUE(spool_message_deferred("quarn", "carol", "the answer", base()));
    put("carol", "second answer");

    std::vector<std::string> seen;
    const auto refuse = [&](const Delivery& d) {
        seen.push_back(d.body);
        return false;
    };
    auto refused = take_from_after("quarn", "carol", *after, refuse, base());
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_FALSE(*refused);
    EXPECT_TRUE(peek_all("quarn", base())->at(3).deferred);  // a refused row stays as it was
    EXPECT_EQ(claimed_rows(), 0);
    const auto take = [&](const Delivery& d) {
        seen.push_back(d.from + ":" + d.body);
        return true;
    };
    auto taken = take_from_after("quarn", "carol", *after, take, base());
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(*taken);
    EXPECT_EQ(seen, (std::vector<std::string>{"the answer", "carol:the answer"}));
    EXPECT_EQ(delivered_flags(), (std::vector<int64_t>{0, 0, 0, 1, 0}));
    const auto rows = *peek_all("quarn", base());
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].body, "second answer");

    // Ids are never given twice: a row delivered and purged still counts.
    auto db = sql::Db::open(db_path());
    ASSERT_TRUE(db->exec("DELETE FROM messages WHERE id = 5"));
    EXPECT_EQ(*last_row_id("quarn", base()), 5);
}

TEST_F(Spool, DrainOneTakesTheOldestRowOnly) {
    put("alice", "first");
    put("bob", "second");
    auto one = drain_one("quarn", base());
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(*one, "__REPLY_TO__:alice\nfirst");
    EXPECT_EQ(delivered_flags(), (std::vector<int64_t>{1, 0}));
}

TEST_F(Spool, DrainAllConsumesEverythingInOrderAndKeepsTheRows) {
    ASSERT_TRUE(spool_message_deferred("quarn", "a", "deferred-body", base()));
    put("b", "normal-body");
    put("", "anonymous");
    auto all = drain_all("quarn", base());
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::string>{"__REPLY_TO__:a\ndeferred-body", "__REPLY_TO__:b\nnormal-body",
                                              "anonymous"}));
    EXPECT_TRUE(drain_all("quarn", base())->empty());
    EXPECT_EQ(delivered_flags(), (std::vector<int64_t>{1, 1, 1}));
    EXPECT_EQ(drain_one("quarn", base()).value(), std::nullopt);
}

TEST_F(Spool, NonDeferredDrainAndCountsLeaveDeferredRows) {
    put("alice", "normal");
    ASSERT_TRUE(spool_message_deferred("quarn", "bob", "deferred", base()));
    ASSERT_TRUE(spool_message_deferred("quarn", "bob", "deferred2", base()));
    EXPECT_EQ(pending_count("quarn", base()).value(), 3);
    EXPECT_EQ(pending_count_non_deferred("quarn", base()).value(), 1);
    EXPECT_EQ(drain_non_deferred("quarn", base()).value(), std::vector<std::string>{"__REPLY_TO__:alice\nnormal"});
    EXPECT_TRUE(drain_non_deferred("quarn", base())->empty());
    auto rows = peek_all("quarn", base());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].body, "deferred");
    EXPECT_EQ(pending_count("quarn", base()).value(), 2);
}

TEST_F(Spool, PeekListsWithoutConsumingAndMarkDeliveredTakesChosenRows) {
    put("alice", "hello");
    put("bob", "world");
    auto a = peek_all("quarn", base());
    auto b = peek_all("quarn", base());
    ASSERT_EQ(a->size(), 2u);
    ASSERT_EQ(b->size(), 2u);
    EXPECT_LT((*a)[0].id, (*a)[1].id);
    EXPECT_EQ((*a)[0].from_id, "alice");
    EXPECT_EQ((*a)[1].body, "world");
    EXPECT_EQ((*a)[1].id, (*b)[1].id);
    EXPECT_GT((*a)[0].created_at, 0);

    ASSERT_TRUE(mark_delivered("quarn", {}, base()));
    EXPECT_EQ(peek_all("quarn", base())->size(), 2u);
    ASSERT_TRUE(mark_delivered("quarn", {(*a)[0].id, 999}, base()));
    auto left = peek_all("quarn", base());
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].from_id, "bob");
}

TEST_F(Spool, FirstUseCreatesDirectoryAndDatabaseButEmptyMarkCreatesNothing) {
    ASSERT_TRUE(mark_delivered("ghost", {}, base()));
    EXPECT_FALSE(fs::exists(base() / "ghost"));
    EXPECT_TRUE(peek_all("ghost", base())->empty());
    EXPECT_TRUE(fs::exists(base() / "ghost" / "spool.db"));
}

TEST_F(Spool, InsertWritesAnEmptyMarker) {
    put("a", "x");
    const fs::path marker = base() / "quarn" / ".has-messages";
    ASSERT_TRUE(fs::exists(marker));
    test::write_file(marker, "stale");
    put("a", "y");
    EXPECT_EQ(test::read_file(marker), "");
    // Under another base the home's perch directory does not exist: the insert still succeeds.
    test::TempDir other;
    EXPECT_TRUE(spool_message("elsewhere", "a", "z", other.path()));
    EXPECT_FALSE(fs::exists(base() / "elsewhere"));
}

TEST_F(Spool, UnsafeIdsAreRefused) {
    for (const char* id : {"", ".", "..", "../x", "a/b"}) EXPECT_FALSE(spool_message(id, "a", "x", base())) << id;
}

TEST_F(Spool, ExpiredRowsArePurgedAndNotCounted) {
    put("a", "keep");
    // "edge" expires with the current second: a check that a new second overtook says nothing
    // and is made again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        exec("DELETE FROM messages WHERE ttl_seconds > 0");
        const int64_t now = now_epoch_secs();
        exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'edge', " +
             std::to_string(now - 10) + ", 10)");
        exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'gone', " +
             std::to_string(now - 11) + ", 10)");
        const int64_t counted = pending_count("quarn", base()).value();
        auto rows = peek_all("quarn", base());
        ASSERT_TRUE(rows);
        if (now_epoch_secs() != now) continue;
        EXPECT_EQ(counted, 2);
        ASSERT_EQ(rows->size(), 2u);
        EXPECT_EQ((*rows)[1].body, "edge");
        EXPECT_EQ(delivered_flags().size(), 2u);  // "gone" was deleted
        return;
    }
    FAIL() << "every attempt crossed a second";
}

TEST_F(Spool, OlderSpoolGainsColumnsAndIndexes) {
    fs::create_directories(base() / "quarn");
    exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
         "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0); "
         "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'row', 1)");
    EXPECT_EQ(drain_all("quarn", base()).value(), std::vector<std::string>{"__REPLY_TO__:old\nrow"});
    ASSERT_TRUE(open_spool("quarn", base()));  // a second open: the ALTERs fail quietly
    exec("INSERT INTO messages (from_id, body, created_at, delivered, deferred) VALUES ('x', 'y', 1, 0, 1)");
    auto db = sql::Db::open(db_path());
    auto columns = sql::Stmt::prepare(*db, "SELECT group_concat(name, ',') FROM pragma_table_info('messages')");
    ASSERT_TRUE(*columns->step());
    EXPECT_EQ(columns->column_text(0), "id,from_id,body,created_at,ttl_seconds,delivered,deferred,claim");
    columns->reset();
    auto st = sql::Stmt::prepare(*db, "SELECT deferred FROM messages WHERE from_id = 'x'");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_int(0), 1);
    auto plan = sql::Stmt::prepare(
        *db, "EXPLAIN QUERY PLAN SELECT id FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC LIMIT 1");
    ASSERT_TRUE(*plan->step());
    EXPECT_NE(plan->column_text(3).find("messages_pending"), std::string::npos) << plan->column_text(3);
    // The purge of expired rows, run by every hook and poll pass, reads only rows with a lifetime.
    auto purge = sql::Stmt::prepare(
        *db, "EXPLAIN QUERY PLAN DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < 5");
    ASSERT_TRUE(*purge->step());
    EXPECT_NE(purge->column_text(3).find("USING INDEX messages_expiring"), std::string::npos)
        << purge->column_text(3);
}

TEST_F(Spool, BadUtf8RowReadsRepairedAndDoesNotBlockTheNext) {
    put("a", "before");
    exec("INSERT INTO messages (from_id, body, created_at) VALUES ('b', CAST(X'61FF62' AS TEXT), 1)");
    put("c", "after");
    auto all = drain_all("quarn", base());
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(*all, (std::vector<std::string>{"__REPLY_TO__:a\nbefore", "__REPLY_TO__:b\na\xEF\xBF\xBD" "b",
                                              "__REPLY_TO__:c\nafter"}));
}

TEST_F(Spool, RefusingConsumerLeavesItsRowPending) {
    for (int i = 0; i < 5; ++i) put("a", numbered(i));
    std::vector<std::string> got;
    auto n = drain_into("quarn", Consume::all, SpoolRows::any, [&](const Delivery& d) {
        if (got.size() == 2) return false;
        got.push_back(d.body);
        return true;
    }, base());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(delivered_flags(), (std::vector<int64_t>{1, 1, 0, 0, 0}));
    EXPECT_EQ(claimed_rows(), 0) << "the refused row and the rest of its batch are released";

    n = drain_into("quarn", Consume::one, SpoolRows::any, [](const Delivery&) { return true; }, base());
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(delivered_flags(), (std::vector<int64_t>{1, 1, 1, 0, 0}));
}

TEST_F(Spool, ConsumerKilledMidDrainLosesNothing) {
    put("a", "one");
    put("a", "two");
    const pid_t child = test::fork_child([&] {
        (void)drain_into("quarn", Consume::all, SpoolRows::any, [](const Delivery&) -> bool { ::_exit(7); },
                         base());
        return 0;
    });
    ASSERT_EQ(test::wait_child(child), 7);
    EXPECT_EQ(drain_all("quarn", base())->size(), 2u);
}

TEST_F(Spool, ConcurrentDrainersGetDisjointRowsCoveringEverything) {
    constexpr int kRows = 300;
    const fs::path done = tmp() / "done";
    auto drainer = [&](const fs::path& out, Consume mode) {
        return test::fork_child([=, this] {
            std::ofstream f(out);
            auto write = [&](const Delivery& d) { f << render_spool_row(d.from, d.body) << '\n'; f.flush(); return bool(f); };
            for (;;) {
                const bool finished = fs::exists(done);  // read before draining: nothing arrives after it
                auto n = drain_into("quarn", mode, SpoolRows::any, write, base());
                if (!n) return 2;
                if (*n == 0 && finished) return 0;
            }
        });
    };
    ASSERT_TRUE(open_spool("quarn", base()));
    const pid_t a = drainer(tmp() / "a.txt", Consume::one);
    const pid_t b = drainer(tmp() / "b.txt", Consume::all);
    for (int i = 0; i < kRows; ++i) put("", numbered(i));
    test::write_file(done, "");
    ASSERT_EQ(test::wait_child(a), 0);
    ASSERT_EQ(test::wait_child(b), 0);

    std::multiset<std::string> seen;
    for (const char* name : {"a.txt", "b.txt"}) {
        std::ifstream in(tmp() / name);
        for (std::string line; std::getline(in, line);) {
            seen.insert(line);
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kRows));
    for (int i = 0; i < kRows; ++i) EXPECT_EQ(seen.count(numbered(i)), 1u) << i;
    EXPECT_EQ(pending_count("quarn", base()).value(), 0);
}

TEST_F(Spool, ClaimStepsThroughPendingRowsDeferredTooAndAppliesEachAnswer) {
    put("alice", "one");
    ASSERT_TRUE(spool_message_deferred("quarn", "version-change", "two", base()));
    put("", "three");
    put("bob", "four");
    put("carol", "five");
    ASSERT_TRUE(mark_delivered("quarn", {4}, base()));
    // Taken, left (a deferred row, so it becomes ordinary), taken, then a stop: the fifth row is
    // never read and stays as it was.
    const std::vector<ClaimStep> answers{ClaimStep::take, ClaimStep::leave, ClaimStep::take, ClaimStep::stop};
    std::vector<std::string> seen;
    auto taken = claim_pending("quarn", [&](const SpoolRow& r) {
        seen.push_back(r.from_id + ":" + r.body);
        return answers[seen.size() - 1];
    }, [] { return true; }, base());
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->marked, 2u);
    EXPECT_EQ(seen, (std::vector<std::string>{"alice:one", "version-change:two", ":three", "carol:five"}));
    EXPECT_EQ(delivered_flags(), (std::vector<int64_t>{1, 0, 1, 1, 0}));
    // The row left over is ordinary now, so a poll's drain (which skips deferred rows) takes it.
    EXPECT_EQ(drain_non_deferred("quarn", base()).value(),
              (std::vector<std::string>{"__REPLY_TO__:version-change\ntwo", "__REPLY_TO__:carol\nfive"}));
}

TEST_F(Spool, ClaimWhoseHandOnFailsOrThatTakesNothingChangesNoRow) {
    put("alice", "one");
    ASSERT_TRUE(spool_message_deferred("quarn", "bob", "two", base()));
    bool handed = false;
    const auto refuse = [&] { handed = true; return false; };
    EXPECT_EQ(claim_pending("quarn", [](const SpoolRow& r) {
        return r.body == "one" ? ClaimStep::take : ClaimStep::leave;
    }, refuse, base())->marked, 0u);
    EXPECT_TRUE(handed);
    EXPECT_EQ(delivered_flags(), (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(pending_count_non_deferred("quarn", base()).value(), 1);  // still deferred
    EXPECT_EQ(claimed_rows(), 0);

    // A walk that stops at once has nothing to hand on.
    handed = false;
    EXPECT_EQ(claim_pending("quarn", [](const SpoolRow&) { return ClaimStep::stop; }, refuse, base())->marked, 0u);
    EXPECT_FALSE(handed);
    ASSERT_TRUE(mark_delivered("quarn", {1, 2}, base()));
    bool called = false;
    EXPECT_EQ(claim_pending("quarn", [&](const SpoolRow&) { called = true; return ClaimStep::take; },
                            refuse, base())->marked, 0u);
    EXPECT_FALSE(called);
    EXPECT_FALSE(handed);
}

TEST_F(Spool, ConcurrentClaimersNeverBothGetARow) {
    constexpr int kRows = 50;
    for (int i = 0; i < kRows; ++i) put("", numbered(i));
    auto claimer = [&](const fs::path& out) {
        return test::fork_child([=, this] {
            std::ofstream f(out);
            for (int round = 0; round < kRows; ++round) {
                // One row per claim, so the two claimers interleave.
                bool first = true;
                auto n = claim_pending("quarn", [&](const SpoolRow& r) {
                    if (!first) return ClaimStep::stop;
                    first = false;
                    f << r.body << '\n';
                    f.flush();
                    return ClaimStep::take;
                }, [] { return true; }, base());
                if (!n) return 2;
            }
            return 0;
        });
    };
    const pid_t a = claimer(tmp() / "a.txt");
    const pid_t b = claimer(tmp() / "b.txt");
    ASSERT_EQ(test::wait_child(a), 0);
    ASSERT_EQ(test::wait_child(b), 0);
    std::multiset<std::string> seen;
    for (const char* name : {"a.txt", "b.txt"}) {
        std::ifstream in(tmp() / name);
        for (std::string line; std::getline(in, line);) seen.insert(line);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kRows));
    for (int i = 0; i < kRows; ++i) EXPECT_EQ(seen.count(numbered(i)), 1u) << i;
}

// The poll's watch keeps one connection: every row another writer commits is handed on, while a
// pass with nothing new touches no lock a writer holds (an ordinary drain would wait out the
// busy time-out here and fail).
TEST_F(Spool, WatchHandsOnEveryCommittedRowAndAnIdlePassTakesNoWriteLock) {
    SpoolWatch watch("quarn", base());
    std::vector<std::string> got;
    const auto take = [&](const Delivery& d) {
        got.push_back(render_spool_row(d.from, d.body));
        return true;
    };
    EXPECT_EQ(watch.drain(Consume::all, SpoolRows::any, take).value(), 0u);  // creates the spool
    put("a", "one");
    EXPECT_EQ(watch.drain(Consume::all, SpoolRows::any, take).value(), 1u);
    {
        auto writer = sql::Db::open(db_path());
        ASSERT_TRUE(writer);
        auto tx = sql::Transaction::begin(*writer);
        ASSERT_TRUE(tx);
        const auto idle = watch.drain(Consume::all, SpoolRows::any, take);
        ASSERT_TRUE(idle) << idle.error();
        EXPECT_EQ(*idle, 0u);
    }
    const pid_t child = test::fork_child([&] { return spool_message("quarn", "b", "two", base()) ? 0 : 1; });
    ASSERT_EQ(test::wait_child(child), 0);
    put("", "three");
    EXPECT_EQ(watch.drain(Consume::one, SpoolRows::any, take).value(), 1u);
    EXPECT_EQ(watch.drain(Consume::one, SpoolRows::any, take).value(), 1u);  // one at a time, none left behind
    EXPECT_EQ(watch.drain(Consume::one, SpoolRows::any, take).value(), 0u);
    EXPECT_EQ(got, (std::vector<std::string>{"__REPLY_TO__:a\none", "__REPLY_TO__:b\ntwo", "three"}));
    EXPECT_EQ(pending_count("quarn", base()).value(), 0);
}

// A spool replaced under the watch (set aside, removed with its perch) is connected to afresh,
// and a refused row is offered again on the next pass.
TEST_F(Spool, WatchFollowsAReplacedSpoolAndOffersARefusedRowAgain) {
    SpoolWatch watch("quarn", base());
    std::vector<std::string> got;
    bool refuse = false;
    const auto take = [&](const Delivery& d) {
        if (refuse) return false;
        got.push_back(d.body);
        return true;
    };
    put("a", "old file");
    EXPECT_EQ(watch.drain(Consume::all, SpoolRows::any, take).value(), 1u);
    fs::rename(db_path(), base() / "quarn" / "spool.db.aside");
    fs::remove(base() / "quarn" / "spool.db-wal");
    fs::remove(base() / "quarn" / "spool.db-shm");
    put("a", "new file");
    refuse = true;
    EXPECT_EQ(watch.drain(Consume::all, SpoolRows::any, take).value(), 0u);
    refuse = false;
    EXPECT_EQ(watch.drain(Consume::all, SpoolRows::any, take).value(), 1u);
    EXPECT_EQ(got, (std::vector<std::string>{"old file", "new file"}));
    EXPECT_EQ(pending_count("quarn", base()).value(), 0);
}

// While a drainer in another process holds a row (its output blocked), senders spool and every
// other consumer passes over that row and takes the rest. How the holder ends decides the row:
// handed on, it is delivered; refused, or its holder killed, it is pending again, whole.
enum class HolderEnd { hands_on, refuses, killed };
struct HolderCase {
    const char* name;
    HolderEnd end;
};
void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }
class HeldRow : public Spool, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(HeldRow, IsPassedOverByEveryOtherConsumerUntilItsHolderEnds) {
    put("alice", "held");
    Holder holder(base(), Consume::one);
    ASSERT_TRUE(holder.holding());
    put("bob", "free");      // a sender is not kept waiting: the holder holds no lock
    put("alice", "later");
    std::vector<std::string> seen;
    const auto take = [&](const Delivery& d) {
        seen.push_back(d.body);
        return true;
    };
    EXPECT_TRUE(take_from_after("quarn", "alice", 0, take, base()).value());
    const auto claimed = claim_pending("quarn", [&](const SpoolRow& r) {
        seen.push_back(r.body);
        return ClaimStep::take;
    }, [] { return true; }, base());
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(claimed->marked, 1u);
    EXPECT_TRUE(claimed->held_elsewhere);
    EXPECT_TRUE(drain_all("quarn", base())->empty());
    EXPECT_EQ(seen, (std::vector<std::string>{"later", "free"}));
    EXPECT_EQ(pending_count("quarn", base()).value(), 1);

    const HolderEnd end = GetParam().end;
    if (end == HolderEnd::killed) {
        EXPECT_EQ(holder.kill(), 128 + SIGKILL);
    } else {
        EXPECT_EQ(holder.finish(end == HolderEnd::hands_on), 0);
    }
    const std::vector<std::string> again = end == HolderEnd::hands_on ? std::vector<std::string>{}
                                                                      : std::vector<std::string>{"__REPLY_TO__:alice\nheld"};
    EXPECT_EQ(drain_all("quarn", base()).value(), again);
    EXPECT_EQ(delivered_flags(), (std::vector<int64_t>{1, 1, 1}));
    EXPECT_EQ(claimed_rows(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, HeldRow,
                         ::testing::Values(HolderCase{"hands_it_on", HolderEnd::hands_on},
                                           HolderCase{"refuses_it", HolderEnd::refuses},
                                           HolderCase{"killed", HolderEnd::killed}),
                         test::CaseName{});

// A claim that names no live process other than ours is void: every consumer takes the row whole.
TEST_F(Spool, AVoidClaimIsTakenByEveryConsumer) {
    const std::string own = own_process_identity();
    const std::string boot = own.substr(0, own.find(':'));
    const std::string ticks = own.substr(own.rfind(':') + 1);
    const pid_t gone = test::fork_child([] { return 0; });
    ASSERT_EQ(test::wait_child(gone), 0);
    for (const std::string& holder :
         {std::string("garbage"), std::string(), "00000000-0000-0000-0000-000000000000:1:" + ticks,
          boot + ":" + std::to_string(gone) + ":" + ticks,
          boot + ":" + std::to_string(::getpid()) + ":" + std::to_string(std::stoull(ticks) + 7), own}) {
        SCOPED_TRACE(holder);
        fs::remove_all(base() / "quarn");
        for (int i = 0; i < 3; ++i) put("alice", numbered(i));
        set_claims(holder);
        std::vector<std::string> seen;
        const auto take = [&](const Delivery& d) {
            seen.push_back(d.from + ":" + d.body);
            return true;
        };
        EXPECT_TRUE(take_from_after("quarn", "alice", 0, take, base()).value());
        bool first = true;
        EXPECT_EQ(claim_pending("quarn", [&](const SpoolRow& r) {
            if (!first) return ClaimStep::stop;
            first = false;
            seen.push_back(r.from_id + ":" + r.body);
            return ClaimStep::take;
        }, [] { return true; }, base())->marked, 1u);
        EXPECT_EQ(drain_into("quarn", Consume::all, SpoolRows::any, take, base()).value(), 1u);
        EXPECT_EQ(seen, (std::vector<std::string>{"alice:m0", "alice:m1", "alice:m2"}));
        EXPECT_EQ(pending_count("quarn", base()).value(), 0);
        EXPECT_EQ(claimed_rows(), 0);
    }
}

// A streaming poll's watch passes over a held row without taking the write lock while its holder
// lives, and takes it once the holder dies, though nothing was committed meanwhile.
TEST_F(Spool, WatchLooksAgainAtAHeldRowAndTakesItOnceItsHolderDied) {
    put("alice", "held");
    put("bob", "free");
    Holder holder(base(), Consume::one);
    ASSERT_TRUE(holder.holding());
    SpoolWatch watch("quarn", base());
    std::vector<std::string> got;
    const auto take = [&](const Delivery& d) {
        got.push_back(d.body);
        return true;
    };
    EXPECT_EQ(watch.drain(Consume::all, SpoolRows::any, take).value(), 1u);
    {
        auto writer = sql::Db::open(db_path());
        ASSERT_TRUE(writer);
        auto tx = sql::Transaction::begin(*writer);
        ASSERT_TRUE(tx);
        const auto held = watch.drain(Consume::all, SpoolRows::any, take);
        ASSERT_TRUE(held) << held.error();
        EXPECT_EQ(*held, 0u);
    }
    EXPECT_EQ(holder.kill(), 128 + SIGKILL);
    EXPECT_EQ(watch.drain(Consume::all, SpoolRows::any, take).value(), 1u);
    EXPECT_EQ(got, (std::vector<std::string>{"free", "held"}));
    EXPECT_EQ(pending_count("quarn", base()).value(), 0);
}

// Rows a watch handed on but could not mark (the second transaction found the spool locked) are
// marked by its next pass and never handed on again. In a child: the hook budget bounds the lock
// wait, and it cannot be lifted.
TEST_F(Spool, WatchMarksWhatItHandedOnOnceTheLockIsFreeAndNeverHandsItOnAgain) {
    put("alice", "one");
    put("bob", "two");
    const fs::path report = tmp() / "report.txt";
    const pid_t child = test::fork_child([&] {
        start_budget(std::chrono::seconds(30));
        std::ofstream out(report);
        SpoolWatch watch("quarn", base());
        std::optional<sql::Db> blocker;
        std::optional<sql::Transaction> lock;
        int calls = 0;
        const auto take = [&](const Delivery& d) {
            out << "handed " << d.body << "\n";
            if (++calls == 1) {
                blocker.emplace(std::move(*sql::Db::open(db_path())));
                auto tx = sql::Transaction::begin(*blocker);
                if (tx) lock.emplace(std::move(*tx));
            }
            return true;
        };
        const auto first = watch.drain(Consume::all, SpoolRows::any, take);
        out << (first ? std::string("no error") : first.error()) << "\n";
        lock.reset();
        const auto second = watch.drain(Consume::all, SpoolRows::any, take);
        out << (second ? fmt::format("{} handed", *second) : second.error()) << "\n";
        out << "pending " << pending_count("quarn", base()).value_or(-1) << "\n";
        return 0;
    });
    ASSERT_EQ(test::wait_child(child), 0);
    EXPECT_EQ(test::read_file(report), "handed one\nhanded two\n" + test::as_text(db_path()).string() +
                                           ": database is locked\n0 handed\npending 0\n");
}

// The rows a watch holds for frames the poll took from their senders: claimed by this process, so
// another consumer passes over them while it lives. Settled (its line out) a row is delivered,
// released (not out) or left by a watch that ends it is pending for anyone, withdrawn (its sender
// kept the message) it is gone. A mark or removal that the lock refuses waits for the watch's next
// drain, which makes it before it hands anything on: the row is never handed on meanwhile.
enum class HeldEnd { settled, released, watch_ends, withdrawn };
struct HeldCase {
    const char* name;
    HeldEnd end;
    bool locked;  // another connection holds the write lock as it ends
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }
class OwnRows : public Spool {
protected:
    // What a drain of everything in another process takes.
    std::vector<std::string> other_consumer_takes() {
        const fs::path report = tmp() / "taken.txt";
        const pid_t child = test::fork_child([&] {
            std::ofstream out(report);
            const auto take = [&](const Delivery& d) {
                out << d.body << "\n";
                return true;
            };
            return drain_into("quarn", Consume::all, SpoolRows::any, take, base()) ? 0 : 1;
        });
        EXPECT_EQ(test::wait_child(child), 0);
        std::vector<std::string> lines;
        std::istringstream in(test::read_file(report));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    int64_t rows_with_body(const std::string& body) {
        auto db = sql::Db::open(db_path());
        auto st = sql::Stmt::prepare(*db, "SELECT COUNT(*) FROM messages WHERE body = ?1");
        return st && *st->bind(1, body).step() ? st->column_int(0) : -1;
    }
};
class HeldRows : public OwnRows, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldRows, AreNoOtherConsumersAndEndAsTheirLineDid) {
    const HeldCase& c = GetParam();
    std::optional<SpoolWatch> watch(std::in_place, "quarn", base());
    const auto held = watch->hold({"alice", "held"});
    ASSERT_TRUE(held) << held.error();
    put("bob", "free");
    EXPECT_EQ(other_consumer_takes(), std::vector<std::string>{"free"});  // "held" is ours
    {
        std::optional<sql::Db> locker;
        std::optional<sql::Transaction> lock;
        if (c.locked) {
            locker.emplace(std::move(*sql::Db::open(db_path())));
            auto tx = sql::Transaction::begin(*locker);
            ASSERT_TRUE(tx) << tx.error();
            lock.emplace(std::move(*tx));
        }
        switch (c.end) {
            case HeldEnd::settled: watch->settle(*held); break;
            case HeldEnd::released: watch->release({*held}); break;
            case HeldEnd::watch_ends: watch.reset(); break;
            case HeldEnd::withdrawn: watch->withdraw(*held); break;
        }
    }
    if (c.locked) {
        // Carried: still ours, so no other consumer takes it; the watch's next drain makes it.
        EXPECT_EQ(other_consumer_takes(), std::vector<std::string>{});
        std::vector<std::string> handed;
        const auto take = [&](const Delivery& d) {
            handed.push_back(d.body);
            return true;
        };
        const auto n = watch->drain(Consume::all, SpoolRows::any, take);
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(handed, std::vector<std::string>{});
    }
    const bool pending_again = c.end == HeldEnd::released || c.end == HeldEnd::watch_ends;
    EXPECT_EQ(other_consumer_takes(), pending_again ? std::vector<std::string>{"held"} : std::vector<std::string>{});
    EXPECT_EQ(rows_with_body("held"), c.end == HeldEnd::withdrawn ? 0 : 1);
    EXPECT_EQ(pending_count("quarn", base()).value(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldRows,
                         ::testing::Values(HeldCase{"settled", HeldEnd::settled, false},
                                           HeldCase{"released", HeldEnd::released, false},
                                           HeldCase{"watch_ends", HeldEnd::watch_ends, false},
                                           HeldCase{"withdrawn", HeldEnd::withdrawn, false},
                                           HeldCase{"settled_while_locked", HeldEnd::settled, true},
                                           HeldCase{"withdrawn_while_locked", HeldEnd::withdrawn, true}),
                         test::CaseName{});

// A held row whose sender is told and whose line is not being written is let go: anyone's at
// once, the marker written; one the lock refuses stays ours until a later try.
TEST_F(OwnRows, ToldAreAnyonesAtOnceOrOnceALaterTryHasTheLock) {
    SpoolWatch watch("quarn", base());
    const auto first = watch.hold({"alice", "told"});
    ASSERT_TRUE(first) << first.error();
    const fs::path marker = base() / "quarn" / ".has-messages";
    fs::remove(marker);
    watch.release_told(*first);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(other_consumer_takes(), std::vector<std::string>{"told"});

    const auto second = watch.hold({"bob", "refused"});
    ASSERT_TRUE(second) << second.error();
    {
        auto locker = sql::Db::open(db_path());
        ASSERT_TRUE(locker) << locker.error();
        auto lock = sql::Transaction::begin(*locker);
        ASSERT_TRUE(lock) << lock.error();
        watch.release_told(*second);
    }
    EXPECT_EQ(other_consumer_takes(), std::vector<std::string>{});  // still ours
    fs::remove(marker);
    watch.release_told();
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(other_consumer_takes(), std::vector<std::string>{"refused"});
    EXPECT_EQ(pending_count("quarn", base()).value(), 0);
}

// Every error of the spool names its file: SQLite's own texts do not say which spool it was.
class SpoolErrors;
struct ErrorCase {
    const char* name;
    void (*make)(SpoolErrors& t, std::optional<sql::Db>& holder);
    const char* text;
    bool reads_fail;  // reading only fails too
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
class SpoolErrors : public Spool, public ::testing::WithParamInterface<ErrorCase> {
public:
    using Spool::db_path;
    using Spool::put;
};

TEST_P(SpoolErrors, NameTheSpoolsFile) {
    put("alice", "one");
    std::optional<sql::Db> holder;
    GetParam().make(*this, holder);
    if (HasFatalFailure()) return;
    const fs::path report = tmp() / "report.txt";
    const pid_t child = test::fork_child([&] {
        start_budget(std::chrono::seconds(30));  // a lock is waited for 250 ms at most
        std::ofstream out(report);
        const auto say = [&](const char* what, const auto& r) {
            out << what << ": " << (r ? std::string("ok") : r.error()) << "\n";
        };
        const auto take = [](const Delivery&) { return true; };
        say("send", spool_message("quarn", "bob", "two", base()));
        say("drain", drain_all("quarn", base()));
        say("claim",
            claim_pending("quarn", [](const SpoolRow&) { return ClaimStep::take; }, [] { return true; }, base()));
        say("ring", take_from_after("quarn", "alice", 0, take, base()));
        say("mark", mark_delivered("quarn", {1}, base()));
        say("peek", peek_all("quarn", base()));
        SpoolWatch watch("quarn", base());
        say("watch", watch.drain(Consume::all, SpoolRows::non_deferred, take));
        say("count", pending_count("quarn", base()));
        say("last id", last_row_id("quarn", base()));
        return 0;
    });
    ASSERT_EQ(test::wait_child(child), 0);
    const std::string failed = test::as_text(db_path()).string() + ": " + GetParam().text;
    std::string expected;
    for (const char* what : {"send", "drain", "claim", "ring", "mark", "peek", "watch"})
        expected += fmt::format("{}: {}\n", what, failed);
    for (const char* what : {"count", "last id"})
        expected += fmt::format("{}: {}\n", what, GetParam().reads_fail ? failed : "ok");
    EXPECT_EQ(test::read_file(report), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SpoolErrors,
    ::testing::Values(
        ErrorCase{"not_a_database",
                  [](SpoolErrors& t, std::optional<sql::Db>&) {
                      test::write_file(t.db_path(), std::string(8192, 'x'));
                  },
                  "file is not a database", true},
        // Every page after the first, which holds the schema, overwritten.
        ErrorCase{"malformed",
                  [](SpoolErrors& t, std::optional<sql::Db>&) {
                      const fs::path db = t.db_path();
                      const std::string text = test::read_file(db);
                      ASSERT_FALSE(fs::exists(db.string() + "-wal")) << "the last close left its log";
                      ASSERT_GT(text.size(), 4096u);
                      test::write_file(db, text.substr(0, 4096) + std::string(text.size() - 4096, '\xff'));
                  },
                  "database disk image is malformed", true},
        ErrorCase{"locked",
                  [](SpoolErrors& t, std::optional<sql::Db>& holder) {
                      auto db = sql::Db::open(t.db_path());
                      ASSERT_TRUE(db) << db.error();
                      ASSERT_TRUE(db->exec("BEGIN IMMEDIATE"));
                      holder.emplace(std::move(*db));
                  },
                  "database is locked", false}),
    test::CaseName{});

// The taken names in the perch directory of "quarn".
std::set<std::string> taken_names() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(perch_dir("quarn")))
        if (e.path().filename().native().starts_with(".has-messages.taken")) names.insert(e.path().filename());
    return names;
}

// The marker a consumer takes before it claims: every insert writes it; a consumer killed before
// it settled its claim leaves its taken name, so the next one still looks (and removes it once it
// has looked); a settled claim puts the marker back only when rows stay.
// The spool's file in an error is written out as every path of the home's lines is; a text that
// names the perch directory already is left as it is.
TEST(SpoolError, WritesOutTheControlCharactersOfThePath) {
    const fs::path base = "/h\x1b]0;title\x07/vykery";
    EXPECT_EQ(spool_error("quarn", base, "database is locked"),
              "/h\\x1b]0;title\\x07/vykery/quarn/spool.db: database is locked");
    const std::string named = "/h\\x1b]0;title\\x07/vykery/quarn: Not a directory";
    EXPECT_EQ(spool_error("quarn", base, named), named);
}

TEST_F(Spool, TheMarkerIsWrittenByEveryInsertAndOutlivesAConsumerKilledBeforeItSettled) {
    EXPECT_FALSE(take_has_messages("quarn").look);
    put("alice", "one");
    ASSERT_TRUE(spool_message_deferred("quarn", "bob", "two", base()));
    EXPECT_TRUE(take_has_messages("quarn").look);  // never settled: its consumer was killed
    const MarkerTake second = take_has_messages("quarn");
    EXPECT_TRUE(second.look) << "taken, never settled: still looked at";
    settle_has_messages("quarn", second, true);
    const MarkerTake third = take_has_messages("quarn");
    EXPECT_TRUE(third.look);
    settle_has_messages("quarn", third, false);
    EXPECT_FALSE(take_has_messages("quarn").look);
    EXPECT_EQ(taken_names(), std::set<std::string>{});
    // An older version's one taken name, left by a consumer it killed, is looked behind too.
    test::write_file(perch_dir("quarn") / ".has-messages.taken", "");
    EXPECT_TRUE(take_has_messages("quarn").look);
}

// Two consumers at once: the first one's settle must not take away the marker the second took for
// a row committed meanwhile. Killed before its claim committed, the second leaves its taken name,
// and that row is still looked for.
TEST_F(Spool, ASettleRemovesOnlyTheTakenNamesItsTakeSaw) {
    put("alice", "one");
    const MarkerTake first = take_has_messages("quarn");
    ASSERT_TRUE(first.look);
    put("bob", "two");  // committed while the first claims: its marker is back
    const MarkerTake second = take_has_messages("quarn");
    ASSERT_TRUE(second.look);
    EXPECT_NE(second.own, first.own);
    // The second consumer is killed here; the first settles, its claim having taken "one".
    settle_has_messages("quarn", first, false);
    EXPECT_TRUE(take_has_messages("quarn").look) << "the killed consumer's row is no longer looked for";
    EXPECT_EQ(taken_names().count(second.own.filename()), 1u);
}

// A perch taken up again gets the marker back only when rows wait, deferred ones too; a perch
// without a spool gets neither a marker nor a spool.
TEST_F(Spool, MarkIfPendingWritesTheMarkerOnlyForPendingRows) {
    const fs::path marker = has_messages_file("quarn");
    mark_if_pending("quarn", base());
    EXPECT_FALSE(fs::exists(perch_dir("quarn")));
    put("alice", "one");
    ASSERT_TRUE(drain_all("quarn", base()));
    fs::remove(marker);
    mark_if_pending("quarn", base());
    EXPECT_FALSE(fs::exists(marker)) << "only delivered rows";
    ASSERT_TRUE(spool_message_deferred("quarn", "bob", "later", base()));
    fs::remove(marker);
    mark_if_pending("quarn", base());
    EXPECT_TRUE(fs::exists(marker)) << "a deferred row waits";
}

// Something other than a regular file at the marker's name (a FIFO, a link, a directory): an insert
// neither blocks on it nor writes through it, yet the row is looked for, since any object there
// means "look"; the consumer that takes it removes it, never a link's target, and the next insert
// writes a regular file again.
struct Obstacle {
    const char* name;
    void (*make)(const fs::path& marker, const fs::path& outside);
};
void PrintTo(const Obstacle& o, std::ostream* os) { *os << o.name; }
class MarkerObstacle : public Spool, public ::testing::WithParamInterface<Obstacle> {};

TEST_P(MarkerObstacle, AnInsertCommitsAtOnceWritesThroughNothingAndItsRowIsLookedFor) {
    const fs::path marker = has_messages_file("quarn"), outside = tmp() / "precious";
    test::write_file(outside, "keep me");
    fs::create_directories(perch_dir("quarn"));
    GetParam().make(marker, outside);
    // In a child: an insert that blocked would hang the test, not fail it.
    const pid_t child = test::fork_child([&] { return spool_message("quarn", "alice", "one", base()) ? 0 : 1; });
    int status = 0;
    const bool ended = test::wait_for([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(30));
    if (!ended) {
        ::kill(child, SIGKILL);
        (void)test::wait_child(child);
    }
    ASSERT_TRUE(ended) << "the insert blocked";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(pending_count("quarn", base()).value(), 1);
    const MarkerTake take = take_has_messages("quarn");
    EXPECT_TRUE(take.look);
    settle_has_messages("quarn", take, false);
    struct stat st {};
    EXPECT_NE(::lstat(marker.c_str(), &st), 0) << "the taken obstacle is gone";
    EXPECT_EQ(taken_names(), std::set<std::string>{});
    EXPECT_EQ(test::read_file(outside), "keep me");
    EXPECT_FALSE(fs::exists(tmp() / "nowhere"));
    put("bob", "two");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(marker)));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MarkerObstacle,
    ::testing::Values(Obstacle{"Fifo", [](const fs::path& m, const fs::path&) { ASSERT_EQ(::mkfifo(m.c_str(), 0644), 0); }},
                      Obstacle{"LinkToAFile", [](const fs::path& m, const fs::path& o) { fs::create_symlink(o, m); }},
                      Obstacle{"LinkToNothing",
                               [](const fs::path& m, const fs::path& o) { fs::create_symlink(o.parent_path() / "nowhere", m); }},
                      Obstacle{"Directory", [](const fs::path& m, const fs::path&) { fs::create_directory(m); }}),
    test::CaseName{});

// A claimer killed outright (SIGKILL) loses nothing: killed while it holds its rows, before the
// commit, they stay pending and are shown again; killed after the unsynced commit, before its
// connection closes, the mark stands. Either way each row is shown once or twice, never lost,
// and the database stays whole.
TEST_F(Spool, AClaimKilledBeforeOrAfterItsCommitLosesNoRow) {
    enum class KillAt { holding_rows, after_commit };
    for (KillAt at : {KillAt::holding_rows, KillAt::after_commit}) {
        SCOPED_TRACE(at == KillAt::holding_rows ? "killed holding its rows" : "killed after its commit");
        fs::remove_all(base() / "quarn");
        for (int i = 0; i < 3; ++i) put("alice", numbered(i));
        const fs::path shown = tmp() / "shown.txt";
        const pid_t child = test::fork_child([&] {
            std::ofstream f(shown, std::ios::trunc);
            const auto take = [&](const SpoolRow& r) {
                f << r.body << '\n';
                return ClaimStep::take;
            };
            const auto hand_on = [&] {
                f.flush();
                if (at == KillAt::holding_rows) ::raise(SIGKILL);
                return true;
            };
            auto n = claim_pending("quarn", take, hand_on, base());
            if (n) ::raise(SIGKILL);  // the connection is never closed
            return 2;
        });
        ASSERT_EQ(test::wait_child(child), 128 + SIGKILL);
        std::multiset<std::string> seen;
        {
            std::ifstream in(shown);
            for (std::string line; std::getline(in, line);) seen.insert(line);
        }
        EXPECT_EQ(seen.size(), 3u);
        {
            auto db = sql::Db::open(db_path());
            ASSERT_TRUE(db) << db.error();
            auto check = sql::Stmt::prepare(*db, "PRAGMA integrity_check");
            ASSERT_TRUE(check && *check->step());
            EXPECT_EQ(check->column_text(0), "ok");
        }
        auto again = drain_all("quarn", base());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->size(), at == KillAt::holding_rows ? 3u : 0u);
        for (const auto& text : *again) seen.insert(text.substr(text.find('\n') + 1));
        for (int i = 0; i < 3; ++i) {
            EXPECT_GE(seen.count(numbered(i)), 1u) << i;
            EXPECT_LE(seen.count(numbered(i)), 2u) << i;
        }
    }
}

}  // namespace
}  // namespace vyk
