/*
 * Tests the SQLite registry in the vykery directory's .registry file: its agents table,
 * registering and looking up an address and pid by id, plain and pid-checked removal, handing an
 * earlier row back, and listing rows. Registry's put_row writes a row straight into agents with
 * any pid and the started value 'x', so tests can set up rows this process never registered. Later
 * cases cover a file that is no database, two forked processes writing at once, and a write lock
 * held while a hook's budget runs.
 */
#include "perch/paths.h"
#include "perch/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/case_name.h"
#include "support/held_lock.h"
#include "support/support.h"
#include "sys/budget.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

class Registry : public test::HomeTest {
protected:
    fs::path dir() const { return vykery_dir(); }
    uint32_t self() const { return static_cast<uint32_t>(::getpid()); }
    // The four values go in as id, address, pid and started, the column order the table check
    // below confirms. OR REPLACE overwrites a conflicting row instead of failing.
    Status put_row(const std::string& id, const std::string& address, int64_t pid) {
        auto db = open_registry(dir());
        if (!db) return fail(db.error());
        auto st = sql::Stmt::prepare(*db, "INSERT OR REPLACE INTO agents VALUES (?1, ?2, ?3, 'x')");
        if (!st) return fail(st.error());
        return st->bind(1, id).bind(2, address).bind(3, pid).run();
    }
};

// Lookups on a directory with no registry still create the file and the four-column table, read
// here in cid order.
TEST_F(Registry, LookupOnAnEmptyDirectoryCreatesTheTable) {
    EXPECT_EQ(lookup_address("quarn", dir()), std::nullopt);
    EXPECT_EQ(lookup_pid("quarn", dir()), std::nullopt);
    EXPECT_TRUE(fs::exists(dir() / ".registry"));
    auto db = open_registry(dir());
    ASSERT_TRUE(db) << db.error();
    auto st = sql::Stmt::prepare(*db, "SELECT name FROM pragma_table_info('agents') ORDER BY cid");
    ASSERT_TRUE(st);
    std::string cols;
    while (*st->step()) cols += st->column_text(0) + " ";
    EXPECT_EQ(cols, "id address pid started ");
}

// Registering one id twice leaves a single row, with the later address, this process's pid and a
// filled started.
TEST_F(Registry, RegisterReplacesTheRowAndRecordsUs) {
    ASSERT_TRUE(register_address("quarn", "127.0.0.1:40001", dir()));
    ASSERT_TRUE(register_address("quarn", "127.0.0.1:40002", dir()));
    EXPECT_EQ(lookup_address("quarn", dir()), "127.0.0.1:40002");
    EXPECT_EQ(lookup_pid("quarn", dir()), self());

    auto db = open_registry(dir());
    ASSERT_TRUE(db);
    auto st = sql::Stmt::prepare(*db, "SELECT count(*), min(started) FROM agents");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_int(0), 1);
    EXPECT_FALSE(st->column_text(1).empty());
}

// A new id on an address already in use removes the old id's row; rows on other addresses stay.
TEST_F(Registry, RegisterEvictsOtherIdsOnTheSameAddress) {
    ASSERT_TRUE(register_address("old", "127.0.0.1:40001", dir()));
    ASSERT_TRUE(register_address("other", "127.0.0.1:40009", dir()));
    ASSERT_TRUE(register_address("new", "127.0.0.1:40001", dir()));
    EXPECT_EQ(lookup_address("old", dir()), std::nullopt);
    EXPECT_EQ(lookup_address("new", dir()), "127.0.0.1:40001");
    EXPECT_EQ(lookup_address("other", dir()), "127.0.0.1:40009");
}

TEST_F(Registry, OwnerCheckedDeleteKeepsANewerRegistration) {
    ASSERT_TRUE(put_row("quarn", "127.0.0.1:40001", 4242));
    // A pid that does not match still succeeds but yields false and keeps the row; the matching
    // pid then removes it.
    auto miss = unregister_if_pid("quarn", 4343, dir());
    ASSERT_TRUE(miss) << miss.error();
    EXPECT_FALSE(*miss);
    EXPECT_EQ(lookup_pid("quarn", dir()), 4242u);

    auto hit = unregister_if_pid("quarn", 4242, dir());
    ASSERT_TRUE(hit) << hit.error();
    EXPECT_TRUE(*hit);
    EXPECT_EQ(lookup_address("quarn", dir()), std::nullopt);

    EXPECT_TRUE(unregister("never-there", dir()));
    ASSERT_TRUE(register_address("quarn", "127.0.0.1:40001", dir()));
    EXPECT_TRUE(unregister("quarn", dir()));
    EXPECT_EQ(lookup_address("quarn", dir()), std::nullopt);
}

// A listener that stood in for a running one hands its row back whole, but only while the row is
// still its own.
TEST_F(Registry, RestoreGivesTheEarlierRowBackOnlyWhileTheRowIsOurs) {
    // poll_row is a snapshot of the earlier row. restore_if_pid writes it back only while the
    // current row carries the given pid.
    ASSERT_TRUE(put_row("quarn", "127.0.0.1:40001", 4242));
    const auto poll_row = lookup_row("quarn", dir());
    ASSERT_TRUE(poll_row);
    EXPECT_EQ(poll_row->address, "127.0.0.1:40001");
    EXPECT_FALSE(poll_row->started.empty());

    ASSERT_TRUE(put_row("quarn", "127.0.0.1:40002", 5151));
    auto miss = restore_if_pid("quarn", 6161, *poll_row, dir());
    ASSERT_TRUE(miss) << miss.error();
    EXPECT_FALSE(*miss);
    EXPECT_EQ(lookup_address("quarn", dir()), "127.0.0.1:40002");

    auto hit = restore_if_pid("quarn", 5151, *poll_row, dir());
    ASSERT_TRUE(hit) << hit.error();
    EXPECT_TRUE(*hit);
    const auto back = lookup_row("quarn", dir());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->address, poll_row->address);
    EXPECT_EQ(back->pid, 4242u);
    EXPECT_EQ(back->started, poll_row->started);

    ASSERT_TRUE(unregister("quarn", dir()));
    // After unregister there is no row, so even a pid matching the snapshot restores nothing.
    auto gone = restore_if_pid("quarn", 4242, *poll_row, dir());
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_FALSE(*gone);  // a withdrawn row is not brought back
    EXPECT_FALSE(lookup_row("quarn", dir()));
}

TEST_F(Registry, PidOutsideTheUnsignedRangeReadsAsNone) {
    // Pids are stored as 64-bit integers. Lookups give none for -5 and for 4294967296, one past
    // the unsigned 32-bit range, yet such rows still yield their address.
    ASSERT_TRUE(put_row("neg", "127.0.0.1:1", -5));
    ASSERT_TRUE(put_row("big", "127.0.0.1:2", 4294967296LL));
    ASSERT_TRUE(put_row("max", "127.0.0.1:3", 4294967295LL));
    EXPECT_EQ(lookup_pid("neg", dir()), std::nullopt);
    EXPECT_EQ(lookup_pid("big", dir()), std::nullopt);
    EXPECT_EQ(lookup_pid("max", dir()), 4294967295u);
    EXPECT_EQ(lookup_address("neg", dir()), "127.0.0.1:1");
    auto rows = list_registrations(dir());
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].id, "big");  // by id
    EXPECT_EQ((*rows)[0].pid, std::nullopt);
    EXPECT_EQ((*rows)[1].id, "max");
    EXPECT_EQ((*rows)[1].pid, 4294967295u);
    EXPECT_EQ((*rows)[2].address, "127.0.0.1:1");
    EXPECT_EQ((*rows)[2].pid, std::nullopt);
}

TEST_F(Registry, IdIsBoundNeverSpliced) {
    // The id holds quotes that would change a statement built by pasting text. Unregistering it
    // leaves the other row alone, which shows the id is bound as a value.
    const std::string nasty = "x' OR '1'='1";
    ASSERT_TRUE(register_address("victim", "127.0.0.1:40001", dir()));
    EXPECT_TRUE(unregister(nasty, dir()));
    EXPECT_EQ(lookup_address("victim", dir()), "127.0.0.1:40001");
    EXPECT_EQ(lookup_address(nasty, dir()), std::nullopt);
}

TEST_F(Registry, NotADatabaseFailsWritesAndEmptiesLookups) {
    // 4096 copies of one letter make a file SQLite cannot use as a database. Writes and the
    // listing report failure, while the two lookups just give nothing.
    test::write_file(dir() / ".registry", std::string(4096, 'z'));
    EXPECT_FALSE(register_address("quarn", "127.0.0.1:40001", dir()));
    EXPECT_FALSE(unregister("quarn", dir()));
    EXPECT_FALSE(unregister_if_pid("quarn", 1, dir()));
    EXPECT_FALSE(list_registrations(dir()));
    EXPECT_EQ(lookup_address("quarn", dir()), std::nullopt);
    EXPECT_EQ(lookup_pid("quarn", dir()), std::nullopt);
}

TEST_F(Registry, TwoProcessesRegisterAtOnce) {
    // Each child registers and at once looks up 30 ids on distinct ports, and exits non-zero on
    // any failure. The parent then expects all 60 rows, so no write was lost to the other process.
    constexpr int kRows = 30;
    const fs::path d = dir();
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = ::fork();
        ASSERT_GE(kids[k], 0);
        // _exit keeps the child from running the gtest teardown and exit handlers it inherited.
        if (kids[k] == 0) {
            int failures = 0;
            for (int i = 0; i < kRows; ++i) {
                const std::string id = fmt::format("p{}-{}", k, i);
                if (!register_address(id, fmt::format("127.0.0.1:{}", 20000 + k * 1000 + i), d)) ++failures;
                if (lookup_address(id, d) == std::nullopt) ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto db = open_registry(d);
    ASSERT_TRUE(db);
    auto st = sql::Stmt::prepare(*db, "SELECT count(*) FROM agents");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_int(0), 2 * kRows);
}

// Inside a hook the registry waits for a lock only as long as the budget lets it: a write that
// meets another process's write lock gives up with the budget, not after SQLite's own 5 s.
struct RegistryWrite {
    // name labels the case through PrintTo and CaseName; write reports only whether the write
    // succeeded.
    const char* name;
    bool (*write)(const fs::path& dir);
};
void PrintTo(const RegistryWrite& w, std::ostream* os) { *os << w.name; }
class RegistryUnderBudget : public Registry, public ::testing::WithParamInterface<RegistryWrite> {};

TEST_P(RegistryUnderBudget, AWriteMeetingAHeldLockEndsWithTheBudget) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(put_row("quarn", "127.0.0.1:40001", 4242));
    const test::HeldWriteLock lock(dir() / ".registry");
    ASSERT_TRUE(lock.held());
    // The budget starts only in the forked child, while this process keeps the lock. Exit 0 means
    // the write failed and returned well before SQLite's own time-out.
    const pid_t hook = test::fork_child([&] {
        start_budget(300ms);
        const auto start = std::chrono::steady_clock::now();
        if (GetParam().write(dir())) return 2;  // the lock is held: nothing can have been written
        // Generous: the budget ends the wait at 300 ms, where a plain busy time-out takes 5 s.
        return std::chrono::steady_clock::now() - start < 4s ? 0 : 3;
    });
    EXPECT_EQ(test::wait_child(hook), 0) << "2: written under a held lock; 3: waited past the budget";
}

INSTANTIATE_TEST_SUITE_P(
    Writes, RegistryUnderBudget,
    ::testing::Values(
        RegistryWrite{"register", [](const fs::path& d) { return register_address("quarn", "127.0.0.1:40002", d).has_value(); }},
        RegistryWrite{"unregister", [](const fs::path& d) { return unregister("quarn", d).has_value(); }},
        RegistryWrite{"unregister_if_pid", [](const fs::path& d) { return unregister_if_pid("quarn", 4242, d).has_value(); }}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
