// The record lock names its holder to any other process while the holder lives, counts no lock of
// the asker's own, and is let go when the holder ends, its children holding none of it.
#include "sys/record_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fork_helpers.h"
#include "support/support.h"

namespace vyk {
namespace {

TEST(RecordLock, NamesItsHolderUntilTheHolderEnds) {
    test::TempDir dir;
    const auto path = dir.path() / "poll.lock";
    int held[2], go[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t holder = test::fork_child([&] {
        auto lock = RecordLock::open(path);
        if (!lock || !lock->take() || lock->holder()) return 2;
        char c = 'h';
        if (::write(held[1], &c, 1) != 1) return 3;
        // Its own child holds none of it, and is told so by the kernel.
        const pid_t child = test::fork_child([&] { return record_lock_holder(path) == ::getppid() ? 0 : 4; });
        if (test::wait_child(child) != 0) return 4;
        return ::read(go[0], &c, 1) == 1 ? 0 : 5;  // until the test lets it end
    });
    char c = 0;
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    EXPECT_EQ(record_lock_holder(path), holder);
    auto mine = RecordLock::open(path);
    ASSERT_TRUE(mine) << mine.error();
    EXPECT_FALSE(mine->take());
    EXPECT_EQ(mine->holder(), holder);
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    EXPECT_EQ(test::wait_child(holder), 0);
    EXPECT_EQ(mine->holder(), std::nullopt);
    EXPECT_TRUE(mine->take());
    for (int fd : {held[0], held[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace vyk
