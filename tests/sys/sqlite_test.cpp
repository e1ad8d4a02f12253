#include "sys/sqlite.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vyk
