// Looks keep their own clocks while a write waits for room on a reader that does not read.
#include "sys/looks.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace vyk {
namespace {

using namespace std::chrono_literals;

TEST(Looks, AreTakenOnTheirClockWhileAWriteWaitsForRoom) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
    ASSERT_EQ(::fcntl(p[0], F_SETFL, O_NONBLOCK), 0);  // a look finding the pipe empty goes on
    // Nothing reads the pipe but the look, which takes a little of it each time it is due.
    Looks looks;
    int taken = 0;
    looks.add(20ms, [&] {
        char buf[1024];
        if (::read(p[0], buf, sizeof buf) > 0) ++taken;
    });
    const auto fill = static_cast<size_t>(::fcntl(p[1], F_GETPIPE_SZ));
    LookingWhileBlocked side(nullptr, looks);
    const auto started = std::chrono::steady_clock::now();
    const StoppableWrite w = write_all_unless_stopped(p[1], std::string(fill + 4096, 'x'), &side);
    EXPECT_TRUE(w.whole());
    EXPECT_GE(taken, 4);
    // Each look came on its clock, not at once one after another.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3 * 20ms);
    ::close(p[0]);
    ::close(p[1]);
}

}  // namespace
}  // namespace vyk
