#include "live/running_wrapper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include "perch/paths.h"
#include "support/case_name.h"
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
    test::write_file(tmp() / "_psyche-wrapper", "exec 9<" + test::as_text(wrapper_lock_file("quarn")).string() + "\nsleep 30; true\n");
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
    test::write_file(tmp() / "_psyche-wrapper", "exec 9<'" + test::as_text(wrapper_lock_file("quarn")).string() + "'\nsleep 30; true\n");
    test::Child ours({"/bin/sh", "_psyche-wrapper", "quarn"}, {.env = {}, .cwd = tmp()});
    const auto our_pid = static_cast<uint32_t>(ours.pid());
    ASSERT_TRUE(test::wait_for([&] { return runs_our_wrapper_of(our_pid, "quarn"); }));
    test::write_file(psyche_wrapper_pid_file("quarn"), std::to_string(our_pid));
    EXPECT_EQ(running_wrapper_pid("quarn"), our_pid);
}

// A wrapper holds its psyche directory open for its life: a "wrapper.lock" removed from it by hand
// still names the wrapper that holds it, and only it (not another home's of the same id, nor a
// file of another name removed from our directory).
struct RemovedLockCase {
    const char* name;
    bool our_home;        // else a directory of the same psyche under another home
    const char* removed;  // the file it holds, removed from that directory
    bool ours;
};
void PrintTo(const RemovedLockCase& c, std::ostream* os) { *os << c.name; }

class RemovedLock : public WrapperPidFile, public ::testing::WithParamInterface<RemovedLockCase> {};

TEST_P(RemovedLock, NamesItsHolderOnlyInThisHomesPsycheDirectory) {
    const RemovedLockCase& c = GetParam();
    const fs::path dir = c.our_home ? perch_dir("quarn-psyche") : tmp() / "other-home" / "vykery" / "quarn-psyche";
    fs::create_directories(dir);
    const fs::path file = dir / c.removed;
    test::write_file(file, "");
    test::write_file(tmp() / "_psyche-wrapper",
                     "exec 8<'" + test::as_text(dir).string() + "'\nexec 9<'" + test::as_text(file).string() + "'\nsleep 30; true\n");
    test::Child holder({"/bin/sh", "_psyche-wrapper", "quarn"}, {.env = {}, .cwd = tmp()});
    const auto pid = static_cast<uint32_t>(holder.pid());
    ASSERT_TRUE(test::wait_for([&] { return process_has_open(pid, file); }));
    test::write_file(psyche_wrapper_pid_file("quarn"), std::to_string(pid));
    fs::remove(file);
    EXPECT_EQ(runs_our_wrapper_of(pid, "quarn"), c.ours);
    EXPECT_EQ(running_wrapper_pid("quarn"), c.ours ? std::optional<uint32_t>(pid) : std::nullopt);
    EXPECT_EQ(find_wrapper_process("quarn"), c.ours ? std::optional<uint32_t>(pid) : std::nullopt);
    EXPECT_EQ(find_wrapper_holding_removed_lock("quarn"), c.ours ? std::optional<uint32_t>(pid) : std::nullopt);
    EXPECT_FALSE(runs_our_wrapper_of(pid, "quar"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RemovedLock,
                         ::testing::Values(RemovedLockCase{"ours", true, "wrapper.lock", true},
                                           RemovedLockCase{"another_homes", false, "wrapper.lock", false},
                                           RemovedLockCase{"another_file_of_ours", true, "wrapper.lock.old", false}),
                         test::CaseName{});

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
