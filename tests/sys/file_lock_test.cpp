// The file lock's outcome: had, or an error naming the lock file and why. The stop mark is
// process-wide and never cleared, so every case that sets it runs in a forked child.
#include "sys/file_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>

#include "support/fork_helpers.h"
#include "support/support.h"
#include "sys/budget.h"
#include "sys/stop_signal.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The child's exit code once it ended within the hang guard; a child still waiting then is killed.
int child_outcome(pid_t child) {
    int status = 0;
    if (test::wait_for([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 60s)) return exit_code_of(status);
    ::kill(child, SIGKILL);
    (void)test::wait_child(child);
    return -1;
}

enum class HeldOrDirectory { none, held, directory };

struct LockCase {
    const char* name;
    HeldOrDirectory obstacle;
    bool stop_first;             // the stop mark is set before the lock is asked for
    bool blocking;               // `blocking_at` instead of a bounded wait
    std::chrono::milliseconds wait;
    std::optional<std::string> why;  // none: had; else the error after "cannot lock <file>: "
};
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class LockOutcomes : public ::testing::TestWithParam<LockCase> {};

// A case runs in a child, which exits 0 when the outcome is the one the case names.
TEST_P(LockOutcomes, HadOrRefusedWithTheFileAndWhy) {
    const LockCase& c = GetParam();
    test::TempDir t;
    const fs::path lock = t.path() / "pulse.json.lock";
    std::optional<Result<FileLock>> holder;
    if (c.obstacle == HeldOrDirectory::held) {
        holder.emplace(FileLock::at(lock));  // another open of the file: the child's flock conflicts
        ASSERT_TRUE(*holder) << holder->error();
    }
    if (c.obstacle == HeldOrDirectory::directory) fs::create_directory(lock);
    const pid_t child = test::fork_child([&] {
        if (c.stop_first) note_stop_signal();
        const auto got = c.blocking ? FileLock::blocking_at(lock) : FileLock::at(lock, c.wait);
        if (!c.why) return got ? 0 : 2;
        if (got) return 3;
        return got.error() == "cannot lock " + lock.string() + ": " + *c.why ? 0 : 4;
    });
    EXPECT_EQ(child_outcome(child), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockOutcomes,
    ::testing::Values(LockCase{"free", HeldOrDirectory::none, false, false, 50ms, std::nullopt},
                      LockCase{"free_after_a_stop", HeldOrDirectory::none, true, false, 50ms, std::nullopt},
                      LockCase{"held_past_the_bound", HeldOrDirectory::held, false, false, 50ms,
                               "it is held by another process (waited 50 ms)"},
                      LockCase{"held_and_a_stop_came", HeldOrDirectory::held, true, false, 30000ms,
                               "a stop signal ended the wait"},
                      LockCase{"held_blocking_and_a_stop_came", HeldOrDirectory::held, true, true, 0ms,
                               "a stop signal ended the wait"},
                      LockCase{"a_directory_at_the_lock_file", HeldOrDirectory::directory, false, false, 30000ms,
                               "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether process `pid` sleeps in the kernel waiting for an exclusive flock ("->" in /proc/locks).
bool blocked_in_flock(pid_t pid) {
    return std::regex_search(test::read_file("/proc/locks"),
                             std::regex("-> FLOCK +ADVISORY +WRITE +" + std::to_string(pid) + " "));
}

class StopDuringTheWait : public ::testing::TestWithParam<bool> {};  // the wait is `blocking_at`

// A stop signal that comes while the lock is waited for ends the wait, long before its bound.
TEST_P(StopDuringTheWait, EndsTheWait) {
    const bool blocking = GetParam();
    test::TempDir t;
    const fs::path lock = t.path() / "x.lock";
    auto held = FileLock::at(lock);
    ASSERT_TRUE(held) << held.error();
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = test::fork_child([&] {
        struct sigaction sa {};
        sa.sa_handler = [](int) { note_stop_signal(); };
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGTERM, &sa, nullptr);  // no SA_RESTART, as every stop handler of ours
        ::close(ready[0]);
        if (::write(ready[1], "r", 1) != 1) return 5;
        const auto got = blocking ? FileLock::blocking_at(lock) : FileLock::at(lock, 60000ms);
        return !got && got.error() == "cannot lock " + lock.string() + ": a stop signal ended the wait" ? 0 : 4;
    });
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // A blocking wait is signalled once it sleeps in the kernel; a timed one sees the mark whenever.
    if (blocking) {
        EXPECT_TRUE(test::wait_for([&] { return blocked_in_flock(child); }));
    }
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    EXPECT_EQ(child_outcome(child), 0);
}

INSTANTIATE_TEST_SUITE_P(Waits, StopDuringTheWait, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "blocking" : "timed"); });

// Inside a hook the wait is the hook's short bound, never the caller's.
TEST(LockWait, AHookWaitsItsOwnBound) {
    test::TempDir t;
    const fs::path lock = t.path() / "x.lock";
    auto held = FileLock::at(lock);
    ASSERT_TRUE(held) << held.error();
    const pid_t child = test::fork_child([&] {
        start_budget(900ms);
        const auto got = FileLock::at(lock, 30000ms);
        return !got && got.error() == "cannot lock " + lock.string() + ": it is held by another process (waited 200 ms)"
                   ? 0
                   : 4;
    });
    EXPECT_EQ(child_outcome(child), 0);
}

}  // namespace
}  // namespace vyk
