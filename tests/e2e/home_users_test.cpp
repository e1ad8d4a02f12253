// Homes as real users meet them, with an ordinary user made for each test (useradd, its own
// private group). Root run with that user's HOME (sudo -E keeps it) is refused before anything is
// made, with or without the user's ~/.local, so the user's own commands work afterwards. A user
// whose umask is 002 has ~/.local and ~/.local/share at 0775 with a group of its own alone: those
// folders are the user's, and the default home under them is used, as a team folder of such a
// group (2775) is; once another user is in that group they count as others', and the line says
// which folder to close and how. Root only: the tests skip otherwise.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/case_name.h"
#include "support/made_user.h"
#include "support/user_homes.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

using test::HomeOfAUser;
using test::tree_below;
using test::users_folder;

// Root, given another user's HOME and no QEL_HOME: what stands in that user's home before.
enum class UsersHome { fresh, with_local, with_local_share };
struct RootCase {
    std::string name;
    UsersHome has;
    std::vector<std::string> args;
    std::string input;
    enum class Says { line, silent, doctor_row } says;
};
void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

class RootWithAUsersHome : public HomeOfAUser, public ::testing::WithParamInterface<RootCase> {};

TEST_P(RootWithAUsersHome, IsRefusedWithNothingMadeAndTheUsersOwnCommandsWorkAfterwards) {
    SKIP_UNLESS_USERS_CAN_BE_MADE();
    const RootCase& c = GetParam();
    const fs::path h = tmp() / "home-of-u";
    const test::MadeUser u(h);
    ASSERT_TRUE(u.made()) << u.error();
    if (c.has != UsersHome::fresh) {
        ASSERT_NO_FATAL_FAILURE(users_folder(h / ".local", u, 0755));
    }
    if (c.has == UsersHome::with_local_share) {
        ASSERT_NO_FATAL_FAILURE(users_folder(h / ".local/share", u, 0755));
    }
    const auto before = tree_below(h);

    const RunOutcome r = as_root(c.args, with_home("HOME", h, c.input));
    const std::string line =
        fmt::format("Refusing the qel home: {}/.local/share/qel: its folder {} belongs to user {}", h.string(), h.string(), u.uid());
    switch (c.says) {
    case RootCase::Says::line:
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.std_err, line + "\n");
        break;
    case RootCase::Says::silent:
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.std_err, "");
        EXPECT_EQ(r.std_out, "");
        break;
    case RootCase::Says::doctor_row:
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.std_out.starts_with("[Fail] home: " + line + " -- set QEL_HOME to a directory of your own\n")) << r.std_out;
        break;
    }
    EXPECT_EQ(tree_below(h), before) << "root made something in the user's home";

    // The user's own commands make the home theirs, and work.
    RunOutcome own;
    RUN_AS(u, (std::vector<std::string>{"setup", "quarn"}), with_home("HOME", h), own);
    EXPECT_EQ(own.exit_code, 0) << own.std_err;
    RUN_AS(u, (std::vector<std::string>{"list", "--all"}), with_home("HOME", h), own);
    EXPECT_EQ(own.exit_code, 0) << own.std_err;
    EXPECT_NE(own.std_out.find("quarn"), std::string::npos) << own.std_out;
    struct stat st {};
    ASSERT_EQ(::stat((h / ".local/share/qel").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, u.uid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

std::vector<RootCase> root_cases() {
    using Says = RootCase::Says;
    const std::string check = R"({"session_id":"s-1","hook_event_name":"PreToolUse","tool_name":"Bash"})" "\n";
    const std::vector<RootCase> commands{{"list", {}, {"list"}, "", Says::line},
                                         {"setup", {}, {"setup", "quarn"}, "", Says::line},
                                         {"send", {}, {"send", "quarn", "alice"}, "secret", Says::line},
                                         {"hook_check", {}, {"hook-check"}, check, Says::silent},
                                         {"doctor", {}, {"doctor"}, "", Says::doctor_row}};
    const std::vector<std::pair<const char*, UsersHome>> homes{
        {"fresh_home", UsersHome::fresh}, {"with_local", UsersHome::with_local}, {"with_local_share", UsersHome::with_local_share}};
    return test::each_under(homes, commands, [](RootCase& c, UsersHome has) { c.has = has; });
}

INSTANTIATE_TEST_SUITE_P(Cases, RootWithAUsersHome, ::testing::ValuesIn(root_cases()), test::CaseName{});

// Folders above the home that the user's group may write: the default home under ~/.local and
// ~/.local/share at 0775, or a team folder at 2775 holding QEL_HOME.
enum class GroupFolders { local_and_share_0775, team_folder_2775 };
struct GroupCase {
    const char* name;
    GroupFolders folders;
};
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class HomeUnderGroupFolders : public HomeOfAUser {
protected:
    // Makes `folders` for `u` (home `h`); the run options and the folder named first.
    std::pair<RunOptions, fs::path> stage(GroupFolders folders, const test::MadeUser& u, const fs::path& h) const {
        if (folders == GroupFolders::local_and_share_0775) {
            users_folder(h / ".local", u, 0775);
            users_folder(h / ".local/share", u, 0775);
            return {with_home("HOME", h), h / ".local"};
        }
        const fs::path team = tmp() / "team";
        users_folder(team, u, 02775);
        return {with_home("QEL_HOME", team / "qel"), team};
    }
    fs::path home_of(GroupFolders folders, const fs::path& h) const {
        return folders == GroupFolders::local_and_share_0775 ? h / ".local/share/qel" : tmp() / "team/qel";
    }
};

// The group has the user alone in it: its folders are the user's, and the home is used.
class UsersOwnGroup : public HomeUnderGroupFolders, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(UsersOwnGroup, FoldersOnlyItMayWriteLetTheHomeBeUsed) {
    SKIP_UNLESS_USERS_CAN_BE_MADE();
    const GroupCase& c = GetParam();
    const fs::path h = tmp() / "home-of-u";
    const test::MadeUser u(h);
    ASSERT_TRUE(u.made()) << u.error();
    const auto [o, folder] = stage(c.folders, u, h);
    const fs::path home = home_of(c.folders, h);
    RunOutcome r;
    RUN_AS(u, (std::vector<std::string>{"setup", "quarn"}), o, r);
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    RunOptions send = o;
    send.stdin_bytes = "secret";
    RUN_AS(u, (std::vector<std::string>{"send", "quarn", "alice"}), send, r);
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    RUN_AS(u, (std::vector<std::string>{"poll", "quarn", "--once"}), o, r);
    EXPECT_EQ(r.std_out, "<EVENT type=\"msg\" from=\"alice\">secret</EVENT>\n") << r.std_err;
    RunOptions hook = o;
    hook.stdin_bytes = R"({"session_id":"s-1","hook_event_name":"UserPromptSubmit","prompt":"hi"})" "\n";
    RUN_AS(u, (std::vector<std::string>{"hook-prompt"}), hook, r);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.std_err, "");
    RUN_AS(u, (std::vector<std::string>{"doctor"}), o, r);
    EXPECT_TRUE(r.std_out.starts_with("[Pass] home: " + home.string() + "\n")) << r.std_out;
    struct stat st {};
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, u.uid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // the team folder's set-gid bit passes to what is made in it
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.folders == GroupFolders::team_folder_2775 ? 02775u : 0775u) << "the folder is not ours to narrow";
}

const std::vector<GroupCase> kGroupCases{{"local_and_share_0775", GroupFolders::local_and_share_0775},
                                         {"team_folder_2775", GroupFolders::team_folder_2775}};

INSTANTIATE_TEST_SUITE_P(Cases, UsersOwnGroup, ::testing::ValuesIn(kGroupCases), test::CaseName{});

// Another user in that group (listed in it, or with it as primary group): the folders count as
// others', the home is refused with nothing made, the line says which folder to close and how
// (doctor alike, no other directory needed), and following it lets the home be used.
enum class SecondMember { listed, primary };
struct SharedGroupCase {
    std::string name;
    GroupFolders folders;
    SecondMember member;
};
void PrintTo(const SharedGroupCase& c, std::ostream* os) { *os << c.name; }

class GroupWithAnotherMember : public HomeUnderGroupFolders, public ::testing::WithParamInterface<SharedGroupCase> {};

TEST_P(GroupWithAnotherMember, RefusesTheHomeSayingWhatToDo) {
    SKIP_UNLESS_USERS_CAN_BE_MADE();
    const SharedGroupCase& c = GetParam();
    const fs::path h = tmp() / "home-of-u";
    const test::MadeUser u(h);
    ASSERT_TRUE(u.made()) << u.error();
    const test::MadeUser v({}, {c.member == SecondMember::listed ? "-G" : "-g", u.name()});
    ASSERT_TRUE(v.made()) << v.error();
    const auto [o, folder] = stage(c.folders, u, h);
    const fs::path home = home_of(c.folders, h);
    const std::string line = fmt::format(
        "Refusing {}: {}: its folder {} can be written by other users (mode {:04o}: its group {} has another member, {}, by {}) -- chmod g-w {}",
        c.folders == GroupFolders::team_folder_2775 ? "QEL_HOME" : "the qel home", home.string(), folder.string(),
        c.folders == GroupFolders::team_folder_2775 ? 02775 : 0775, u.name(), v.name(),
        c.member == SecondMember::listed ? "/etc/group" : "/etc/passwd", folder.string());
    const auto before = tree_below(tmp());
    RunOutcome r;
    RUN_AS(u, (std::vector<std::string>{"list"}), o, r);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.std_err, line + "\n");
    RUN_AS(u, (std::vector<std::string>{"doctor"}), o, r);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.std_out.starts_with("[Fail] home: " + line + "\n")) << r.std_out;
    EXPECT_EQ(tree_below(tmp()), before) << "something was made under a folder others may write";

    // Each folder named closed as the line says, the home is used.
    for (int named = 0; named < 3; ++named) {
        RUN_AS(u, (std::vector<std::string>{"list"}), o, r);
        const size_t at = r.std_err.rfind(" -- chmod g-w ");
        if (r.exit_code == 0 || at == std::string::npos) break;
        const fs::path next = r.std_err.substr(at + 14, r.std_err.size() - at - 15);
        ASSERT_EQ(::chmod(next.c_str(), 0755 | (c.folders == GroupFolders::team_folder_2775 ? 02000 : 0)), 0) << next;
    }
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupWithAnotherMember,
    ::testing::Values(SharedGroupCase{"local_and_share_0775_a_listed_member", GroupFolders::local_and_share_0775, SecondMember::listed},
                      SharedGroupCase{"local_and_share_0775_its_primary_group", GroupFolders::local_and_share_0775,
                                      SecondMember::primary},
                      SharedGroupCase{"team_folder_2775_a_listed_member", GroupFolders::team_folder_2775, SecondMember::listed}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
