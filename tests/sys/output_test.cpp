// Standard error's lines said under a lock go out once the last lock is let go, whole and in
// order; without a lock at once.
#include "sys/output.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/support.h"
#include "sys/file_lock.h"
#include "sys/sqlite.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// What this process wrote to stderr while `step` ran.
template <typename Step>
std::string said_during(Step step) {
    testing::internal::CaptureStderr();
    step();
    return testing::internal::GetCapturedStderr();
}

TEST(HeldStderr, LinesUnderFileLocksWaitForTheLastToBeLetGo) {
    test::TempDir t;
    std::optional<FileLock> outer;
    EXPECT_EQ(said_during([&] {
                  write_stderr("before\n");
                  auto taken = FileLock::at(t.path() / "a.lock");
                  ASSERT_TRUE(taken) << taken.error();
                  outer.emplace(std::move(*taken));  // moved, still held
                  write_stderr("one\n");
                  {
                      const auto inner = FileLock::at(t.path() / "b.lock");
                      ASSERT_TRUE(inner) << inner.error();
                      write_stderr("two\n");
                  }
              }),
              "before\n");
    // Written after the lock's release: another holder has it by then.
    EXPECT_EQ(said_during([&] {
                  outer.reset();
                  EXPECT_FALSE(FileLock::held_elsewhere(t.path() / "a.lock"));
                  write_stderr("after\n");
              }),
              "one\ntwo\nafter\n");
}

TEST(HeldStderr, LinesInAWriteTransactionWaitForItsEnd) {
    test::TempDir t;
    auto db = sql::Db::open(t.path() / "x.db");
    ASSERT_TRUE(db) << db.error();
    std::optional<sql::Transaction> tx;
    EXPECT_EQ(said_during([&] {
                  auto begun = sql::Transaction::begin(*db);
                  ASSERT_TRUE(begun) << begun.error();
                  tx.emplace(std::move(*begun));
                  write_stderr("in it\n");
              }),
              "");
    EXPECT_EQ(said_during([&] { tx.reset(); }), "in it\n");
}

}  // namespace
}  // namespace vyk
