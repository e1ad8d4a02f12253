// The home is its user's alone: a new home and what is made in it are closed to other users
// (0700 directories, 0600 files), an existing home open to them is closed by the next command and
// `doctor` says so, a home that is not ours to close is left as it is and said so (and refused
// when it is another user's or holds something of theirs), and files outside the home keep their
// modes. Another user is uid 65534 in a forked child (root only).

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/case_name.h"
#include "support/fork_helpers.h"
#include "support/git_helpers.h"
#include "support/hook_helpers.h"
#include "support/other_user.h"
#include "support/perch_helpers.h"
#include "support/process_helpers.h"
#include "support/support.h"
#include "sys/fd.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = test::kOtherUid;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Everything below `home`, and `home` itself.
std::vector<fs::path> everything_in(const fs::path& home) {
    std::vector<fs::path> out{home};
    for (const auto& e : fs::recursive_directory_iterator(home)) out.push_back(e.path());
    return out;
}

class HomePrivacy : public test::HomeTest {
protected:
    HomePrivacy() {
        // The other user may pass through the scratch directory to the home, as through /home.
        ::chmod(tmp().c_str(), 0711);
    }
    // Runs vyk in a project of its own (a git repository: the stamps find what they look for).
    RunOutcome vyk(const std::vector<std::string>& args, const std::string& input = "") const {
        if (!fs::exists(project() / ".git")) test::make_repo(project());
        RunOptions o;
        o.cwd = project().string();
        o.stdin_bytes = input;
        o.timeout = std::chrono::seconds(60);
        auto r = test::run_vyk(args, o);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : RunOutcome{};
    }
    fs::path project() const { return tmp() / "proj"; }
    // A home as an older version left it: open to others, a spooled message and a record in it.
    void open_home() const {
        ASSERT_EQ(vyk({"setup", "quarn"}).exit_code, 0);
        ASSERT_EQ(vyk({"send", "quarn", "alice"}, "the secret").exit_code, 0);
        ASSERT_EQ(vyk({"new-alarm", "quarn", "+1h", "the secret"}).exit_code, 0);
        for (const fs::path& p : everything_in(home())) ::chmod(p.c_str(), fs::is_directory(p) ? 0755 : 0644);
    }
};

TEST_F(HomePrivacy, ANewHomeAndEverythingMadeInItAreTheUsersAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's view needs root";
    EXPECT_EQ(vyk({"setup", "quarn"}).exit_code, 0);
    EXPECT_EQ(vyk({"send", "quarn", "alice"}, "the secret").exit_code, 0);
    EXPECT_EQ(vyk({"new-alarm", "quarn", "+1h", "the secret"}).exit_code, 0);
    EXPECT_EQ(vyk({"live", "context-save", "quarn", "The secret context."}).exit_code, 0);
    const std::vector<fs::path> all = everything_in(home());
    ASSERT_TRUE(fs::exists(vykery_dir() / "quarn" / "spool.db"));
    ASSERT_TRUE(fs::exists(home() / "psyches" / "tracked" / "agents" / "quarn" / "live_context.md"));
    // What we make: git makes the store's repository and its worktrees' contents.
    const fs::path tracked = home() / "psyches" / "tracked";
    for (const fs::path& p : all) {
        const std::string rel = p.lexically_relative(tracked).string();
        if (!rel.starts_with("..") && rel != "." && rel != "agents" && rel != "agents/quarn/live_context.md") continue;
        EXPECT_EQ(mode_of(p), fs::is_directory(fs::symlink_status(p)) ? 0700u : 0600u) << p;
    }
    const auto readable = test::opened_by_another_user(all);
    ASSERT_TRUE(readable) << "could not run as user " << kOtherUser;
    EXPECT_EQ(*readable, std::vector<std::string>{});
}

// The command that meets an open home: an ordinary one, a hook (on every tool call: one stat, a
// chmod only when needed), and doctor, which says what it did.
struct ClosingCase {
    const char* name;
    std::vector<std::string> args;
    bool says_so;  // doctor: its home row tells
};
void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }

class OpenHome : public HomePrivacy, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(OpenHome, IsClosedByTheNextCommandAndNothingInItIsReadable) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's view needs root";
    const ClosingCase& c = GetParam();
    open_home();
    const auto before = test::opened_by_another_user(everything_in(home()));
    ASSERT_TRUE(before) << "could not run as user " << kOtherUser;
    ASSERT_FALSE(before->empty()) << "the open home is readable before";
    const RunOutcome r = vyk(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_EQ(mode_of(home()), 0700u);
    if (c.says_so) {
        EXPECT_TRUE(r.std_out.starts_with("[Pass] home: " + home().string() +
                                          ": it was open to other users (mode 0755); closed to them now (mode 0700)\n"))
            << r.std_out;
    }
    EXPECT_EQ(*test::opened_by_another_user(everything_in(home())), std::vector<std::string>{});
    // Closed once: the next doctor finds a private home.
    const RunOutcome again = vyk({"doctor"});
    EXPECT_TRUE(again.std_out.starts_with("[Pass] home: " + home().string() + "\n")) << again.std_out;
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenHome,
                         ::testing::Values(ClosingCase{"list", {"list", "--all"}, false},
                                           ClosingCase{"hook_check", {"hook-check"}, false},
                                           ClosingCase{"doctor", {"doctor"}, true}),
                         test::CaseName{});

// A home open to others that is not ours to close: a shared directory of ours is left as it is,
// and used while everything in it is ours (doctor says why it stays open); one that is another
// user's, or holds an entry of theirs, is refused, and left as it is too.
enum class NotOurs { sticky, sticky_holding_another_users_file, another_users, holds_another_users_file };
struct LeftOpenCase {
    const char* name;
    NotOurs how;
    mode_t mode;
    const char* why;
    const char* advice;  // refused: what doctor adds, "" when the line says what to do; nullptr: the home is used
};
void PrintTo(const LeftOpenCase& c, std::ostream* os) { *os << c.name; }

class HomeNotOursToClose : public HomePrivacy, public ::testing::WithParamInterface<LeftOpenCase> {};

TEST_P(HomeNotOursToClose, IsLeftAsItIsAndUsedOnlyWhileAllItHoldsIsOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's files need root";
    const LeftOpenCase& c = GetParam();
    fs::create_directories(home() / "vykery");
    ::chmod(home().c_str(), c.mode);
    ::chmod((home() / "vykery").c_str(), 0700);
    if (c.how == NotOurs::another_users) {
        ASSERT_EQ(::chown(home().c_str(), kOtherUser, kOtherUser), 0);
    }
    if (c.how == NotOurs::holds_another_users_file || c.how == NotOurs::sticky_holding_another_users_file) {
        test::write_file(home() / "theirs", "");
        ASSERT_EQ(::chown((home() / "theirs").c_str(), kOtherUser, kOtherUser), 0);
    }
    const RunOutcome r = vyk({"doctor"});
    const RunOutcome listed = vyk({"list"});
    if (!c.advice) {
        EXPECT_TRUE(r.std_out.starts_with(fmt::format("[Warn] home: {}: open to other users (mode {:04o}) and not closed: {}\n",
                                                      home().string(), c.mode, c.why)))
            << r.std_out;
        EXPECT_EQ(listed.exit_code, 0) << listed.std_err;
    } else {
        const std::string line = fmt::format("Refusing QEL_HOME: {}: {}", home().string(), c.why);
        EXPECT_TRUE(r.std_out.starts_with(fmt::format("[Fail] home: {}{}{}\n", line, *c.advice ? " -- " : "", c.advice)))
            << r.std_out;
        EXPECT_EQ(listed.exit_code, 1);
        EXPECT_EQ(listed.std_err, line + "\n");
    }
    EXPECT_EQ(mode_of(home()), c.mode);
}

const char* const kRemoveTheirsAdvice = "remove theirs from it, or set QEL_HOME to a directory of your own";

INSTANTIATE_TEST_SUITE_P(
    Cases, HomeNotOursToClose,
    ::testing::Values(LeftOpenCase{"a_shared_directory", NotOurs::sticky, 01777,
                                   "it is a shared directory (its sticky bit is set)", nullptr},
                      LeftOpenCase{"a_shared_directory_holding_another_users_file",
                                   NotOurs::sticky_holding_another_users_file, 01777,
                                   "it holds theirs, which belongs to user 65534", kRemoveTheirsAdvice},
                      LeftOpenCase{"another_users_directory", NotOurs::another_users, 0755,
                                   "it belongs to user 65534 -- set QEL_HOME to a directory of your own", ""},
                      LeftOpenCase{"holding_another_users_file", NotOurs::holds_another_users_file, 0755,
                                   "it holds theirs, which belongs to user 65534", kRemoveTheirsAdvice}),
    test::CaseName{});

// Files outside the home keep their modes: the host's environment file that SessionStart writes,
// and the project's agent-id list that session-resume bumps for a live agent.
enum class Outside { env_file, agent_ids };
struct OutsideCase {
    const char* name;
    Outside file;
    std::optional<mode_t> before;  // nothing: the hook makes the file
    mode_t after;
};
void PrintTo(const OutsideCase& c, std::ostream* os) { *os << c.name; }

class FileOutsideTheHome : public test::HookTest, public ::testing::WithParamInterface<OutsideCase> {};

TEST_P(FileOutsideTheHome, KeepsItsMode) {
    const OutsideCase& c = GetParam();
    const mode_t old_mask = ::umask(022);
    const fs::path file = c.file == Outside::env_file ? env_file() : project() / ".claude" / "LIVE_AGENT_IDS.json";
    if (c.before) {
        test::write_file(file, c.file == Outside::env_file ? "export OTHER=\"1\"\n" : "{\"version\":2,\"ids\":[],\"last_used\":\"\"}\n");
        ::chmod(file.c_str(), *c.before);
    }
    if (c.file == Outside::env_file) {
        (void)hook({"plugin-session-start"}, start_input("startup"));
        ASSERT_NE(test::read_file(file).find("export VYK="), std::string::npos);
    } else {
        test::make_perch({.id = "quarn", .state = PerchState::Live, .parent_pid = host()});
        (void)hook({"session-resume"}, "{\"session_id\":\"s\"}\n");
        ASSERT_NE(test::read_file(file).find("\"quarn\""), std::string::npos);
    }
    ::umask(old_mask);
    EXPECT_EQ(mode_of(file), c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileOutsideTheHome,
                         ::testing::Values(OutsideCase{"new_env_file", Outside::env_file, std::nullopt, 0644},
                                           OutsideCase{"env_file_0640", Outside::env_file, 0640, 0640},
                                           OutsideCase{"new_agent_id_list", Outside::agent_ids, std::nullopt, 0644},
                                           OutsideCase{"agent_id_list_0664", Outside::agent_ids, 0664, 0664},
                                           OutsideCase{"agent_id_list_0600", Outside::agent_ids, 0600, 0600}),
                         test::CaseName{});

}  // namespace
}  // namespace vyk
