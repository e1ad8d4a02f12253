#include "live/running_wrapper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include "perch/paths.h"
#include "support/child.h"
#include "support/proc_helpers.h"
#include "support/support.h"
#include "sys/cmdline.h"
#include "sys/fd.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

TEST(WrapperArgv, NamesTheWrapperOfOneSelf) {
    using W = std::vector<std::string>;
    EXPECT_TRUE(argv_runs_psyche_wrapper_of(W{"/x/vyk", "_psyche-wrapper", "quarn", "60", "1", "n"}, "quarn"));
    EXPECT_FALSE(argv_runs_psyche_wrapper_of(W{"/x/vyk", "_psyche-wrapper", "quarn2", "60"}, "quarn"));
    EXPECT_FALSE(argv_runs_psyche_wrapper_of(W{"/x/vyk", "poll", "quarn"}, "quarn"));
    EXPECT_FALSE(argv_runs_psyche_wrapper_of(W{"sleep", "30"}, "quarn"));
    EXPECT_FALSE(argv_runs_psyche_wrapper_of(W{"_psyche-wrapper", "quarn"}, "quarn"));
}

class WrapperPidFile : public test::HomeTest {};

TEST_F(WrapperPidFile, AHeldLockIsARunningWrapperWhoseProcessIsUnknown) {
    fs::create_directories(wrapper_lock_file("quarn").parent_path());
    auto fd = open_fd(wrapper_lock_file("quarn"), O_RDWR | O_CREAT);
    ASSERT_TRUE(fd);
    EXPECT_FALSE(running_wrapper_pid("quarn"));  // the file alone is no wrapper
    ASSERT_EQ(::flock(fd->get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(running_wrapper_pid("quarn"), 0u);
    EXPECT_FALSE(running_wrapper_pid("quarn2"));
    // The probe holds no lock of its own afterwards: a wrapper taking it is not refused.
    ::flock(fd->get(), LOCK_UN);
    EXPECT_FALSE(running_wrapper_pid("quarn"));
    EXPECT_EQ(::flock(fd->get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(WrapperPidFile, AWrapperProcessIsFoundWithoutItsPidFile) {
    // A shell reading the script "_psyche-wrapper" runs as `sh _psyche-wrapper quarn`: words 1-2.
    // It holds the lock file open, as a wrapper of this home does, without locking it.
    fs::create_directories(wrapper_lock_file("quarn").parent_path());
    test::write_file(wrapper_lock_file("quarn"), "");
    test::write_file(tmp() / "_psyche-wrapper", "exec 9<" + wrapper_lock_file("quarn").string() + "\nsleep 30; true\n");
    test::Child fake({"/bin/sh", "_psyche-wrapper", "quarn"}, {.env = {}, .cwd = tmp()});
    ASSERT_TRUE(test::wait_for([&] { return find_wrapper_process("quarn").has_value(); }));
    EXPECT_EQ(find_wrapper_process("quarn"), static_cast<uint32_t>(fake.pid()));
    EXPECT_EQ(running_wrapper_pid("quarn"), static_cast<uint32_t>(fake.pid()));
    EXPECT_FALSE(find_wrapper_process("quar"));
    test::write_file(tmp() / "_psyche-wrapper", "sleep 30; true\n");
    test::Child elsewhere({"/bin/sh", "_psyche-wrapper", "quarn"}, {.env = {}, .cwd = tmp()});
    ASSERT_TRUE(test::wait_for([&] {
        const auto argv = read_cmdline(elsewhere.pid());
        return argv && argv_runs_psyche_wrapper_of(*argv, "quarn");
    }));
    EXPECT_EQ(find_wrapper_process("quarn"), static_cast<uint32_t>(fake.pid()));  // another home's is passed over
    test::write_file(psyche_wrapper_pid_file("quarn"), "999999");  // stale: the scan still answers
    EXPECT_EQ(running_wrapper_pid("quarn"), static_cast<uint32_t>(fake.pid()));
}

TEST_F(WrapperPidFile, NamesAWrapperOnlyWhenItHoldsThisHomesLockOpen) {
    // Another home's wrapper of the same id: its command line is the same, its lock file is not ours.
    const fs::path other_lock = tmp() / "other-home" / "vykery" / "quarn-psyche" / "wrapper.lock";
    fs::create_directories(other_lock.parent_path());
    fs::create_directories(wrapper_lock_file("quarn").parent_path());
    test::write_file(wrapper_lock_file("quarn"), "");
    test::write_file(tmp() / "_psyche-wrapper", "exec 9<>'" + other_lock.string() + "'\nsleep 30; true\n");
    test::Child other({"/bin/sh", "_psyche-wrapper", "quarn"}, {.env = {}, .cwd = tmp()});
    const auto other_pid = static_cast<uint32_t>(other.pid());
    ASSERT_TRUE(test::wait_for([&] { return process_has_open(other_pid, other_lock); }));
    test::write_file(psyche_wrapper_pid_file("quarn"), std::to_string(other_pid));
    EXPECT_TRUE(runs_wrapper_of(other_pid, "quarn"));
    EXPECT_FALSE(runs_our_wrapper_of(other_pid, "quarn"));
    EXPECT_FALSE(running_wrapper_pid("quarn"));
    // Ours, named by the pid file beside the other one, is the answer.
    test::write_file(tmp() / "_psyche-wrapper", "exec 9<'" + wrapper_lock_file("quarn").string() + "'\nsleep 30; true\n");
    test::Child ours({"/bin/sh", "_psyche-wrapper", "quarn"}, {.env = {}, .cwd = tmp()});
    const auto our_pid = static_cast<uint32_t>(ours.pid());
    ASSERT_TRUE(test::wait_for([&] { return runs_our_wrapper_of(our_pid, "quarn"); }));
    test::write_file(psyche_wrapper_pid_file("quarn"), std::to_string(our_pid));
    EXPECT_EQ(running_wrapper_pid("quarn"), our_pid);
}

TEST_F(WrapperPidFile, AStaleOrReusedPidIsNoWrapper) {
    EXPECT_EQ(psyche_wrapper_pid_file("quarn"), vykery_dir() / ".psyche-wrapper-quarn.pid");
    EXPECT_FALSE(running_wrapper_pid("quarn"));
    test::SleepChild other;
    ASSERT_GT(other.pid(), 0);
    test::write_file(psyche_wrapper_pid_file("quarn"), std::to_string(other.pid()));
    EXPECT_FALSE(running_wrapper_pid("quarn"));
    test::write_file(psyche_wrapper_pid_file("quarn"), "garbage");
    EXPECT_FALSE(running_wrapper_pid("quarn"));
}

}  // namespace
}  // namespace vyk
