// A user the password file does not list, with HOME unset: the binary finds its home from the
// variables it names, or says which to set, and never dies on the user lookup. The user id is
// changed in a forked child, so the test runs only where that is allowed (as root). A home that
// cannot be created is refused with the path that could not be made.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/case_name.h"
#include "support/fork_helpers.h"
#include "support/process_helpers.h"
#include "support/run_as.h"
#include "support/support.h"
#include "sys/fd.h"
#include "sys/passwd.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kUnlistedUid = 54321;

struct HomeCase {
    const char* name;
    std::vector<std::string> args;
    const char* home_var;  // set to a directory the user may write, or nullptr for none
    int exit_code;
    const char* err_has;   // in stderr (or stdout for doctor's rows)
    const char* out_has;
};

void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

// Runs vyk as `kUnlistedUid` in a forked child (root only).
class AsUnlistedUser : public test::HomeTest {
protected:
    RunOutcome run_as_unlisted(const std::vector<std::string>& args, RunOptions o) {
        return test::run_vyk_as(kUnlistedUid, kUnlistedUid, args, o, child_exit_);
    }
    int child_exit_ = -1;
};

class UnlistedUser : public AsUnlistedUser, public ::testing::WithParamInterface<HomeCase> {
protected:
    // With HOME, QEL_HOME and XDG_DATA_HOME unset (but `home_var`, a directory the user may write).
    RunOutcome run_as_unlisted(const HomeCase& c) {
        const fs::path writable = tmp() / "open";
        fs::create_directories(writable);
        ::chmod(tmp().c_str(), 0711);
        // The user's own directory: a home there is theirs to keep private.
        if (::chown(writable.c_str(), kUnlistedUid, kUnlistedUid) != 0) ::chmod(writable.c_str(), 0777);
        RunOptions o;
        o.cwd = "/";
        o.timeout = std::chrono::seconds(30);
        o.unset = {"HOME", "QEL_HOME", "XDG_DATA_HOME", "LOCALAPPDATA", "USERPROFILE", "CLAUDE_CONFIG_DIR"};
        if (c.home_var) o.set = {{c.home_var, writable.string()}};
        return AsUnlistedUser::run_as_unlisted(c.args, o);
    }
};

TEST_P(UnlistedUser, HomeComesFromTheVariablesOrTheErrorNamesThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing the user id needs root";
    if (home_from_passwd_file("/etc/passwd", kUnlistedUid)) GTEST_SKIP() << "uid " << kUnlistedUid << " is listed";
    const HomeCase& c = GetParam();
    const RunOutcome r = run_as_unlisted(c);
    if (child_exit_ == test::kBinaryUnreachableForUser) GTEST_SKIP() << "user " << kUnlistedUid << " cannot run " << test::vyk_binary();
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

// A home that cannot be created: the fixed text, then the path that could not be made, as given,
// why, and, where permission is what it lacks, what to do: another home, and whose HOME it is when
// the home lies in the HOME of another user's.
enum class Blocker { file, closed_directory };  // what stands in the way: "file" or "closed" in the scratch
enum class Advice { none, own_home, whose_home };

struct UncreatableCase {
    const char* name;
    const char* var;
    const char* value;   // under the scratch directory, or as given when `relative`
    bool relative;
    Blocker blocker;
    const char* fixed;   // the message before the cause
    const char* named;   // the path in the cause, under the scratch (as given when `relative`)
    const char* why;
    Advice advice = Advice::none;
};
void PrintTo(const UncreatableCase& c, std::ostream* os) { *os << c.name; }

class UncreatableHome : public AsUnlistedUser, public ::testing::WithParamInterface<UncreatableCase> {};

TEST_P(UncreatableHome, ErrorNamesThePath) {
    const UncreatableCase& c = GetParam();
    test::write_file(tmp() / "file", "not a directory\n");
    fs::create_directories(tmp() / "closed");
    ::chmod((tmp() / "closed").c_str(), 0555);
    ::chmod(tmp().c_str(), 0711);
    const std::string value = c.relative ? c.value : (tmp() / c.value).string();
    RunOptions o;
    o.cwd = tmp().string();
    o.timeout = std::chrono::seconds(30);
    o.unset = {"HOME", "QEL_HOME", "XDG_DATA_HOME", "LOCALAPPDATA", "USERPROFILE", "CLAUDE_CONFIG_DIR"};
    o.set = {{c.var, value}};
    RunOutcome r;
    // Root may write anywhere: a closed directory is tried as a user without that right.
    if (c.blocker == Blocker::closed_directory && ::geteuid() == 0) {
        r = run_as_unlisted({"list"}, o);
        if (child_exit_ == test::kBinaryUnreachableForUser) GTEST_SKIP() << "user " << kUnlistedUid << " cannot run " << test::vyk_binary();
        ASSERT_EQ(child_exit_, 0);
    } else {
        auto run = test::run_vyk({"list"}, o);
        ASSERT_TRUE(run) << run.error();
        r = *run;
    }
    const std::string named = c.relative ? c.named : (tmp() / c.named).string();
    std::string why = c.why;
    const std::string own = "set QEL_HOME to a directory of your own";
    // Run by root, the user it runs as is not the HOME's owner.
    if (c.advice == Advice::whose_home && ::geteuid() == 0) why += fmt::format(" -- HOME {} belongs to user root: {}", value, own);
    else if (c.advice != Advice::none) why += " -- " + own;
    EXPECT_EQ(r.exit_code, 1) << r.std_err;
    EXPECT_EQ(r.std_out, "");
    EXPECT_EQ(r.std_err, std::string(c.fixed) + ": " + named + ": " + why + "\n");
}

constexpr const char* kQelHomeFixed = "Failed to create QEL_HOME directory";
constexpr const char* kHomeFixed = "Failed to create qel home directory";

INSTANTIATE_TEST_SUITE_P(
    Cases, UncreatableHome,
    ::testing::Values(
        UncreatableCase{"qel_home_under_a_file", "QEL_HOME", "file/qel", false, Blocker::file, kQelHomeFixed, "file/qel",
                        "Not a directory"},
        UncreatableCase{"relative_qel_home_under_a_file", "QEL_HOME", "file/qel", true, Blocker::file, kQelHomeFixed,
                        "file/qel", "Not a directory"},
        UncreatableCase{"xdg_data_home_under_a_file", "XDG_DATA_HOME", "file", false, Blocker::file, kHomeFixed,
                        "file/qel", "Not a directory"},
        UncreatableCase{"home_under_a_file", "HOME", "file", false, Blocker::file, kHomeFixed, "file/.local/share/qel",
                        "Not a directory"},
        UncreatableCase{"qel_home_in_a_closed_directory", "QEL_HOME", "closed/qel", false, Blocker::closed_directory,
                        kQelHomeFixed, "closed/qel", "Permission denied", Advice::own_home},
        UncreatableCase{"home_in_a_closed_directory", "HOME", "closed", false, Blocker::closed_directory, kHomeFixed,
                        "closed/.local/share/qel", "Permission denied", Advice::whose_home}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
