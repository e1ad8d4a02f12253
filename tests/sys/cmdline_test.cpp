/*
 * Tests three things: that split_cmdline cuts NUL-separated bytes into words, that read_cmdline
 * reads a live process's words and refuses impossible or reaped pids, and that find_processes
 * returns the pids whose words satisfy a predicate, leaving out the calling process. SleepChild
 * supplies a process running "sleep 30", which the tests kill with SIGKILL and reap at the end.
 */
#include "sys/cmdline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "support/proc_helpers.h"
#include "support/support.h"

namespace vyk {
namespace {

using Words = std::vector<std::string>;

TEST(Cmdline, SplitsAtEachNulAndKeepsEmptyWords) {
    // A trailing NUL closes the last word without adding an empty one: the 11 bytes here give
    // three words, while the adjacent NULs in "a\0\0b" give an empty middle word.
    EXPECT_EQ(split_cmdline(std::string_view("vyk\0poll\0q\0", 11)), (Words{"vyk", "poll", "q"}));
    EXPECT_EQ(split_cmdline(std::string_view("a\0\0b", 4)), (Words{"a", "", "b"}));
    EXPECT_EQ(split_cmdline("no-nul"), (Words{"no-nul"}));
    EXPECT_EQ(split_cmdline(""), Words{});
}

TEST(Cmdline, ReadsAStartedProcessAndRefusesGuardedOrGonePids) {
    test::SleepChild child;
    ASSERT_GT(child.pid(), 0);
    // Just after the spawn the new program may still be setting up: its command line is empty.
    EXPECT_TRUE(test::wait_for([&] { return read_cmdline(child.pid()) == Words{"sleep", "30"}; }));
    EXPECT_TRUE(read_cmdline(::getpid()));
    // Zero, -1 and 2^32-1 must all yield no words rather than reading some other process.
    for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{4294967295LL}}) EXPECT_FALSE(read_cmdline(pid)) << pid;
    ::kill(child.pid(), SIGKILL);
    ASSERT_TRUE(child.reap());
    // Once reaped, the pid no longer names a process, so reading it fails.
    EXPECT_FALSE(read_cmdline(child.pid()));
}

TEST(Cmdline, FindsLiveProcessesByTheirWordsButNeverItself) {
    test::SleepChild child;
    ASSERT_GT(child.pid(), 0);
    const auto runs_sleep = [](const Words& argv) { return argv == Words{"sleep", "30"}; };
    const auto found = [&] {
        const auto pids = find_processes(runs_sleep);
        return std::find(pids.begin(), pids.end(), static_cast<uint32_t>(child.pid())) != pids.end();
    };
    EXPECT_TRUE(test::wait_for(found));
    // More than one process has a non-empty command line.
    EXPECT_TRUE(find_processes([](const Words& argv) { return !argv.empty(); }).size() > 1);
    const auto self = find_processes([](const Words&) { return true; });
    EXPECT_EQ(std::find(self.begin(), self.end(), static_cast<uint32_t>(::getpid())), self.end());
    ::kill(child.pid(), SIGKILL);
    EXPECT_TRUE(test::wait_for([&] { return !found(); }));  // a zombie runs nothing
    ASSERT_TRUE(child.reap());
}

}  // namespace
}  // namespace vyk
