#include "live/start.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <regex>

#include "live/psyche_status.h"
#include "perch/paths.h"
#include "perch/wrapper_state.h"
#include "support/child.h"
#include "support/git_helpers.h"
#include "support/proc_helpers.h"
#include "support/support.h"
#include "sys/cmdline.h"
#include "sys/fd.h"
#include "tracked/sessions_log.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStartUuid = "e0616fa0-1234-4678-9abc-deadbeefcafe";

class RelocateLog : public test::HomeTest {
protected:
    fs::path src() const { return tmp() / "wrapper.log"; }
    fs::path dest() const { return tmp() / "logs" / "wrapper-1.log"; }
};

TEST_F(RelocateLog, CopiesThenEmptiesTheSource) {
    test::write_file(src(), "test log content\nline two\n");
    relocate_log_file(src(), tmp() / "logs", "wrapper-1.log");
    EXPECT_EQ(test::read_file(dest()), "test log content\nline two\n");
    EXPECT_TRUE(fs::exists(src()));
    EXPECT_EQ(fs::file_size(src()), 0u);
}

TEST_F(RelocateLog, AMissingOrEmptySourceChangesNothing) {
    relocate_log_file(src(), tmp() / "logs", "wrapper-1.log");
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_FALSE(fs::exists(src()));
    test::write_file(src(), "");
    test::write_file(dest(), "earlier copy\n");
    relocate_log_file(src(), tmp() / "logs", "wrapper-1.log");
    EXPECT_EQ(test::read_file(dest()), "earlier copy\n");
}

TEST(PsycheSessionName, SelfGenerationHourAndMinute) {
    test::ScopedEnv tz("TZ", "UTC");
    EXPECT_EQ(psyche_session_name("quarn", 3, 0), "quarn-psyche-3-00-00");
    EXPECT_EQ(psyche_session_name("quarn", 12, 13 * 3600 + 7 * 60 + 59), "quarn-psyche-12-13-07");
}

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

// The boot row of a started agent, read back from its sessions log.
class BootTrigger : public test::HomeTest {
protected:
    // The seal's commit stamps the project it runs in: a git project of the test's own.
    BootTrigger() : old_cwd_(fs::current_path()) {
        test::make_repo(tmp() / "proj");
        fs::current_path(tmp() / "proj");
    }
    ~BootTrigger() override { fs::current_path(old_cwd_); }
    std::vector<SessionEntry> rows() const {
        std::error_code ec;
        const fs::path log = agent_worktree_path("quarn") / "sessions.log";
        return fs::exists(log, ec) ? parse_session_lines(test::read_file(log)) : std::vector<SessionEntry>{};
    }
    std::string boot() {
        testing::internal::CaptureStderr();
        // As a start does: the sessions log sealed under the recorded generation (1 without one),
        // then the wait for that generation's session.
        const auto status = read_psyche_status("quarn");
        const uint32_t generation = status ? status->generation : 1;
        seal_sessions_for_generation("quarn", generation);
        (void)await_boot_row("quarn", "quarn-psyche", generation, std::nullopt);
        return testing::internal::GetCapturedStderr();
    }

private:
    fs::path old_cwd_;
};

TEST_F(BootTrigger, TheTakenSessionOfTheRecordedGenerationGivesOneBootRow) {
    write_psyche_status("quarn", {3, "quarn-psyche-3-00-00", "2026-01-01T00:00:00+00:00"});
    ASSERT_TRUE(write_wrapper_state("quarn-psyche", {kStartUuid, 3, 1}));
    // Published but not taken (its first run still going, or failed): no row, and no warning,
    // since the wrapper writes the row once the host takes the session.
    EXPECT_EQ(boot(), "");
    EXPECT_TRUE(rows().empty());
    ASSERT_TRUE(mark_session_taken("quarn-psyche", "0badc0de-1234-4678-9abc-deadbeefcafe"));  // another try's
    EXPECT_EQ(boot(), "");
    EXPECT_TRUE(rows().empty());
    ASSERT_TRUE(mark_session_taken("quarn-psyche", kStartUuid));
    EXPECT_EQ(boot(), "");
    EXPECT_EQ(boot(), "");  // the same session again refreshes its row
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].trigger, "boot");
    EXPECT_EQ(r[0].session_uuid, kStartUuid);
}

TEST_F(BootTrigger, AnotherGenerationsStateOrNoneGivesTheWarningAndNoRow) {
    const std::string warn =
        "WARNING: wrapper-state.json missing or empty session_uuid for quarn after 2000ms; skipping boot row\n";
    EXPECT_EQ(boot(), warn);  // no status record: generation 1, no state
    write_psyche_status("quarn", {2, "quarn-psyche-2-00-00", "2026-01-01T00:00:00+00:00"});
    ASSERT_TRUE(write_wrapper_state("quarn-psyche", {kStartUuid, 1, 1}));  // generation 1's session
    EXPECT_EQ(boot(), warn);
    EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace vyk
