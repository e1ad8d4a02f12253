#include "sys/sqlite.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/case_name.h"
#include "support/support.h"

namespace vyk {
namespace {

// SQLite would open a FIFO and wait on its first read for ever: such a file is refused first.
TEST(SqliteOpen, DatabaseOrSideFileThatIsNoRegularFileIsRefused) {
    test::TempDir t;
    for (const char* suffix : {"", "-wal", "-journal"}) {
        const std::filesystem::path db = t.path() / (std::string("s") + suffix + ".db");
        const std::string odd = db.native() + suffix;
        ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0);
        auto opened = sql::Db::open(db);
        ASSERT_FALSE(opened) << suffix;
        EXPECT_EQ(opened.error(), odd + ": not a regular file");
    }
    EXPECT_TRUE(sql::Db::open(t.path() / "plain.db"));
}

// Through a link SQLite would read and write another file (another perch's spool) or create one
// where a dangling link points: a link at the database or at one of its side files is refused.
struct DbLinkCase {
    std::string name;
    const char* suffix;  // which file of the database is the link
    bool dangling;       // else it names an existing database elsewhere
};
void PrintTo(const DbLinkCase& c, std::ostream* os) { *os << c.name; }

class SqliteLinkAt : public ::testing::TestWithParam<DbLinkCase> {};

TEST_P(SqliteLinkAt, IsRefusedAndItsTargetIsNotTouched) {
    const DbLinkCase& c = GetParam();
    test::TempDir t;
    const std::filesystem::path db = t.path() / "s.db";
    const std::filesystem::path target = t.path() / "elsewhere" / "other.db";
    std::filesystem::create_directories(target.parent_path());
    if (!c.dangling) {
        auto other = sql::Db::open(target);
        ASSERT_TRUE(other) << other.error();
        ASSERT_TRUE(other->exec("CREATE TABLE kept (x); INSERT INTO kept VALUES (1)"));
    }
    const std::string before = c.dangling ? "" : test::read_file(target);
    const std::string link = db.native() + c.suffix;
    std::filesystem::create_symlink(target, link);
    auto opened = sql::Db::open(db);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), link + ": is a symbolic link");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    std::error_code ec;
    if (c.dangling) EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target, ec)));
    else EXPECT_EQ(test::read_file(target), before);
    for (const char* side : {"-wal", "-shm", "-journal"})
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target.native() + side, ec))) << side;
}

std::vector<DbLinkCase> db_link_cases() {
    std::vector<DbLinkCase> out;
    for (const auto& [suffix, part] : {std::pair{"", "database"}, std::pair{"-wal", "wal"}, std::pair{"-shm", "shm"},
                                       std::pair{"-journal", "journal"}})
        for (bool dangling : {false, true})
            out.push_back({std::string(part) + (dangling ? "_dangling" : "_to_another_database"), suffix, dangling});
    return out;
}
INSTANTIATE_TEST_SUITE_P(Parts, SqliteLinkAt, ::testing::ValuesIn(db_link_cases()),
                         test::CaseName{});

// SQLite's own no-follow flag refuses a link in any directory above too: only the file's own
// name is held to it, so a database under a linked directory (a linked /home) opens as before.
TEST(SqliteOpen, DatabaseUnderALinkedDirectoryOpens) {
    test::TempDir t;
    std::filesystem::create_directories(t.path() / "real" / "dir");
    std::filesystem::create_directory_symlink(t.path() / "real", t.path() / "via");
    {
        auto db = sql::Db::open(t.path() / "via" / "dir" / "s.db");
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->exec("CREATE TABLE t (x); INSERT INTO t VALUES (7)"));
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(t.path() / "real" / "dir" / "s.db"));
    auto again = sql::Db::open(t.path() / "real" / "dir" / "s.db");
    ASSERT_TRUE(again) << again.error();
    auto st = sql::Stmt::prepare(*again, "SELECT x FROM t");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->column_int(0), 7);
}

// A new database is its user's alone, and so are the side files SQLite makes with its mode,
// whatever the umask; one that exists keeps the mode it has.
TEST(SqliteOpen, ANewDatabaseAndItsSideFilesAreTheUsersAlone) {
    test::TempDir t;
    const auto mode_of = [](const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    const mode_t old_mask = ::umask(0);
    const std::string path = (t.path() / "spool.db").string();
    {
        auto db = sql::Db::open(path);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->exec("CREATE TABLE t (x); INSERT INTO t VALUES (7)"));
        for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(path + suffix), 0600u) << suffix;
    }
    ::chmod(path.c_str(), 0640);
    EXPECT_TRUE(sql::Db::open(path));
    EXPECT_EQ(mode_of(path), 0640u);
    ::umask(old_mask);
}

}  // namespace
}  // namespace vyk
