// A write killed at its rename (strace's fault injection kills the process as it calls rename)
// leaves its temporary "<name>.<pid>.<n>.tmp"; the next write of that file removes it, and what
// the file held before and what the next write stored are both there. SKIP without strace.

#include <gtest/gtest.h>

#include <csignal>

#include <string>
#include <vector>

#include "messaging/pulse.h"
#include "perch/paths.h"
#include "perch/record.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/process_helpers.h"
#include "support/support.h"
#include "sys/spawn.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

struct KilledCase {
    const char* name;
    std::vector<std::string> before, killed, after;  // three runs of one command
    const char* dir;                                 // the file's directory, below the home
    const char* file;
};
void PrintTo(const KilledCase& c, std::ostream* os) { *os << c.name; }

class KilledWrite : public test::HomeTest, public ::testing::WithParamInterface<KilledCase> {
protected:
    // The temporaries of `file` in `dir`.
    static std::vector<std::string> temporaries(const fs::path& dir, const std::string& file) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(file + ".") && name.ends_with(".tmp")) out.push_back(name);
        }
        return out;
    }
};

TEST_P(KilledWrite, TheNextWriteRemovesTheLeftoverAndKeepsBothWrites) {
    const KilledCase& c = GetParam();
    if (!test::strace_can_trace()) GTEST_SKIP() << "no strace that can trace here";
    RunOptions bounded;
    bounded.timeout = std::chrono::seconds(60);

    const auto before = test::run_vyk_plain(c.before);
    ASSERT_EQ(before.exit_code, 0) << before.err;
    std::vector<std::string> traced{"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=/^rename", "-e",
                                    "inject=/^rename:signal=SIGKILL", test::vyk_binary()};
    traced.insert(traced.end(), c.killed.begin(), c.killed.end());
    const auto killed = run_process(traced, bounded);
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(killed->exit_code, 128 + SIGKILL) << killed->std_err;
    const fs::path dir = home() / c.dir;
    ASSERT_EQ(temporaries(dir, c.file).size(), 1u) << "the killed write left its temporary";

    const auto after = test::run_vyk_plain(c.after);
    EXPECT_EQ(after.exit_code, 0) << after.err;
    EXPECT_EQ(temporaries(dir, c.file), std::vector<std::string>{});
    if (std::string(c.file) == "quarn.json") {
        std::vector<std::string> messages;
        for (const auto& e : load_with_mtime(dir / c.file).entries) messages.push_back(e.message);
        EXPECT_EQ(messages, (std::vector<std::string>{"before", "after"}));
    } else {
        EXPECT_TRUE(read_info_file(dir / c.file)) << "the record is whole";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KilledWrite,
    ::testing::Values(KilledCase{"new_alarm", {"new-alarm", "quarn", "+1h", "before"},
                                 {"new-alarm", "quarn", "+2h", "killed"}, {"new-alarm", "quarn", "+3h", "after"},
                                 "pulses", "quarn.json"},
                      KilledCase{"setup", {"setup", "quarn"}, {"setup", "quarn"}, {"setup", "quarn"}, "vykery/quarn",
                                 "info.json"}),
    test::CaseName{});

struct KilledAsideCase {
    const char* name;
    const char* call;  // the first call of this kind kills the write
};
void PrintTo(const KilledAsideCase& c, std::ostream* os) { *os << c.name; }

class KilledWhileSettingAside : public test::HomeTest, public ::testing::WithParamInterface<KilledAsideCase> {};

// A damaged pulse file is set aside (linked to its aside name) and its whole reminders written
// anew (a temporary renamed over it): a writer killed at either step leaves the reminders where
// the next writer finds them, never only in the file set aside.
TEST_P(KilledWhileSettingAside, LosesNoReminderTheDamagedFileHeld) {
    if (!test::strace_can_trace()) GTEST_SKIP() << "no strace that can trace here";
    const fs::path pulse = home() / "pulses" / "quarn.json";
    test::write_file(pulse, R"([{"epoch":4102444800,"message":"keep"},{"epoch": 1)");
    RunOptions bounded;
    bounded.timeout = std::chrono::seconds(60);
    const std::string call = GetParam().call;
    const auto killed = run_process({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=/^" + call, "-e",
                                     "inject=/^" + call + ":signal=SIGKILL", test::vyk_binary(), "new-alarm", "quarn",
                                     "+1h", "killed"},
                                    bounded);
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(killed->exit_code, 128 + SIGKILL) << killed->std_err;

    const auto after = test::run_vyk_plain({"new-alarm", "quarn", "+2h", "after"});
    EXPECT_EQ(after.exit_code, 0) << after.err;
    std::vector<std::string> messages;
    for (const auto& e : load_with_mtime(pulse).entries) messages.push_back(e.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"keep", "after"})) << after.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledWhileSettingAside,
                         ::testing::Values(KilledAsideCase{"at_the_set_aside", "link"},
                                           KilledAsideCase{"after_the_set_aside", "rename"}),
                         test::CaseName{});

}  // namespace
}  // namespace vyk
