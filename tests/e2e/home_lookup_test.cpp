// A user the password file does not list, with HOME unset: the binary finds its home from the
// variables it names, or says which to set, and never dies on the user lookup. The user id is
// changed in a forked child, so the test runs only where that is allowed (as root).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/fork_helpers.h"
#include "support/process_helpers.h"
#include "support/support.h"
#include "sys/fd.h"
#include "sys/passwd.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kUnlistedUid = 54321;
// The child's exit when the changed user cannot run the binary (a checkout it may not enter).
constexpr int kBinaryUnreachable = 6;

struct HomeCase {
    const char* name;
    std::vector<std::string> args;
    const char* home_var;  // set to a directory the user may write, or nullptr for none
    int exit_code;
    const char* err_has;   // in stderr (or stdout for doctor's rows)
    const char* out_has;
};

void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

class UnlistedUser : public test::HomeTest, public ::testing::WithParamInterface<HomeCase> {
protected:
    // Runs vyk as `kUnlistedUid` with HOME, QEL_HOME and XDG_DATA_HOME unset (but `home_var`);
    // the outcome crosses back through a pipe: exit code, a NUL, stdout, a NUL, stderr.
    RunOutcome run_as_unlisted(const HomeCase& c) {
        int fds[2];
        if (::pipe(fds) != 0) return {};
        const fs::path writable = tmp() / "open";
        fs::create_directories(writable);
        ::chmod(tmp().c_str(), 0711);
        ::chmod(writable.c_str(), 0777);
        const pid_t pid = test::fork_child([&] {
            ::close(fds[0]);
            if (::setgid(kUnlistedUid) != 0 || ::setuid(kUnlistedUid) != 0) return 3;
            if (::access(test::vyk_binary(), X_OK) != 0) return kBinaryUnreachable;
            RunOptions o;
            o.cwd = "/";
            o.timeout = std::chrono::seconds(30);
            o.unset = {"HOME", "QEL_HOME", "XDG_DATA_HOME", "LOCALAPPDATA", "USERPROFILE", "CLAUDE_CONFIG_DIR"};
            if (c.home_var) o.set = {{c.home_var, writable.string()}};
            auto r = test::run_vyk(c.args, o);
            if (!r) return 4;
            const std::string report = std::to_string(r->exit_code) + '\0' + r->std_out + '\0' + r->std_err;
            return write_all(fds[1], report) ? 0 : 5;
        });
        ::close(fds[1]);
        auto bytes = read_all(fds[0]);
        ::close(fds[0]);
        RunOutcome out;
        child_exit_ = test::wait_child(pid);
        if (child_exit_ != 0) return out;
        if (!bytes) return out;
        const size_t a = bytes->find('\0');
        const size_t b = bytes->find('\0', a + 1);
        if (a == std::string::npos || b == std::string::npos) return out;
        out.exit_code = std::stoi(bytes->substr(0, a));
        out.std_out = bytes->substr(a + 1, b - a - 1);
        out.std_err = bytes->substr(b + 1);
        return out;
    }
    int child_exit_ = -1;
};

TEST_P(UnlistedUser, HomeComesFromTheVariablesOrTheErrorNamesThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing the user id needs root";
    if (home_from_passwd_file("/etc/passwd", kUnlistedUid)) GTEST_SKIP() << "uid " << kUnlistedUid << " is listed";
    const HomeCase& c = GetParam();
    const RunOutcome r = run_as_unlisted(c);
    if (child_exit_ == kBinaryUnreachable) GTEST_SKIP() << "user " << kUnlistedUid << " cannot run " << test::vyk_binary();
    ASSERT_EQ(child_exit_, 0);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.std_out << r.std_err;  // a SIGSEGV reads 139
    EXPECT_NE((r.std_err + r.std_out).find(c.err_has), std::string::npos) << r.std_out << r.std_err;
    EXPECT_NE(r.std_out.find(c.out_has), std::string::npos) << r.std_out;
    EXPECT_EQ((r.std_err + r.std_out).find("Windows"), std::string::npos) << r.std_out << r.std_err;
}

constexpr const char* kNoHome =
    "No home directory for qel (set QEL_HOME, XDG_DATA_HOME or HOME): HOME is not set and user id 54321 has no "
    "home in /etc/passwd";

INSTANTIATE_TEST_SUITE_P(
    Cases, UnlistedUser,
    ::testing::Values(HomeCase{"list_without_a_home", {"list"}, nullptr, 1, kNoHome, ""},
                      HomeCase{"doctor_without_a_home", {"doctor"}, nullptr, 1, kNoHome, "[Fail] home: "},
                      HomeCase{"list_with_xdg_data_home", {"list"}, "XDG_DATA_HOME", 0, "", "No online perches."},
                      HomeCase{"doctor_with_qel_home", {"doctor"}, "QEL_HOME", 0, "", "[Pass] home: "}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
