// Homes as real users meet them, with an ordinary user made for each test (useradd, its own
// private group). Root run with that user's HOME (sudo -E keeps it) is refused before anything is
// made, with or without the user's ~/.local, so the user's own commands work afterwards; that
// line, and each line of a home that is another user's under sudo, says what to do. A user
// whose umask is 002 has ~/.local and ~/.local/share at 0775 with a group of its own alone: those
// folders are the user's, and the default home under them is used, as a team folder of such a
// group (2775) is; once another user is in that group they count as others', and the line says
// which folder to close and how. Root only: the tests skip otherwise.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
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
    const std::string line = fmt::format(
        "Refusing the qel home: {}/.local/share/qel: its folder {} belongs to user {} -- run vyk as user {}, or set "
        "QEL_HOME to a directory of your own",
        h.string(), h.string(), u.uid(), u.name());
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
        EXPECT_TRUE(r.std_out.starts_with("[Fail] home: " + line + "\n")) << r.std_out;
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

// A home that is another user's, as sudo leaves the environment, and each line saying what to do
// (doctor's row the same, saying it once): root given the user's qel home through XDG_DATA_HOME,
// or a home in the user's folder as QEL_HOME; the user given root's HOME (sudo -u user -E), or a QEL_HOME or
// XDG_DATA_HOME in root's folder. Only a default home offers to run as its owner, and only where
// what they own is the home itself or the HOME given: the owner of a folder QEL_HOME names may be
// anyone, and one who put a folder of theirs below the user's own HOME is an intruder.
enum class Sudo {
    root_xdg_data_home_of_the_user,     // root, XDG_DATA_HOME=<a folder of root's> holding the user's qel
    root_qel_home_of_the_user,          // root, QEL_HOME=<the user's home>/.local/share/qel
    user_home_of_root_closed,           // the user, HOME=<root's folder, 0700>
    user_home_of_root_open,             // the user, HOME=<root's folder, 0755>
    user_home_of_root_holding_its_qel,  // the user, HOME=<root's folder, 0755> with root's .local/share/qel
    user_qel_home_in_roots_folder,      // the user, QEL_HOME=<root's folder, 0700>/qel
    user_xdg_data_home_in_roots_folder, // the user, its own HOME, XDG_DATA_HOME=<root's folder, 0700>
    user_local_share_of_another,        // the user, its own HOME, whose .local/share another user put there
};
struct SudoCase {
    const char* name;
    Sudo how;
};
void PrintTo(const SudoCase& c, std::ostream* os) { *os << c.name; }

class HomeUnderSudo : public HomeOfAUser, public ::testing::WithParamInterface<SudoCase> {
protected:
    // The run's options, whether the user runs it (else root), and the line it says.
    struct Stage {
        RunOptions o;
        bool as_user = false;
        std::string line;
    };
    Stage stage(Sudo how, const test::MadeUser& u, const fs::path& h) const {
        const std::string yours = "set QEL_HOME to a directory of your own";
        const fs::path r = tmp() / "root-home";
        fs::create_directories(r);
        ::chmod(r.c_str(), 0700);
        switch (how) {
        case Sudo::root_xdg_data_home_of_the_user: {
            const fs::path data = tmp() / "data";
            fs::create_directories(data);
            users_folder(data / "qel", u, 0700);
            RunOptions o = with_home("HOME", r);
            o.unset.erase(std::remove(o.unset.begin(), o.unset.end(), "XDG_DATA_HOME"), o.unset.end());
            o.set.emplace_back("XDG_DATA_HOME", data.string());
            return {o, false,
                    fmt::format("Refusing the qel home: {}/qel: it belongs to user {} -- run vyk as user {}, or {}",
                                data.string(), u.uid(), u.name(), yours)};
        }
        case Sudo::root_qel_home_of_the_user:
            return {with_home("QEL_HOME", h / ".local/share/qel"), false,
                    fmt::format("Refusing QEL_HOME: {}/.local/share/qel: its folder {} belongs to user {} -- {}", h.string(),
                                h.string(), u.uid(), yours)};
        case Sudo::user_home_of_root_closed:
        case Sudo::user_home_of_root_open:
            ::chmod(r.c_str(), how == Sudo::user_home_of_root_open ? 0755 : 0700);
            return {with_home("HOME", r), true,
                    fmt::format("Failed to create qel home directory: {}/.local/share/qel: Permission denied -- HOME {} "
                                "belongs to user root: {}",
                                r.string(), r.string(), yours)};
        case Sudo::user_home_of_root_holding_its_qel:
            fs::create_directories(r / ".local/share/qel");
            ::chmod(r.c_str(), 0755);
            ::chmod((r / ".local/share/qel").c_str(), 0700);
            return {with_home("HOME", r), true,
                    fmt::format("Refusing the qel home: {}/.local/share/qel: it belongs to user 0 -- run vyk as user root, or {}",
                                r.string(), yours)};
        case Sudo::user_qel_home_in_roots_folder:
            return {with_home("QEL_HOME", r / "qel"), true,
                    fmt::format("Failed to create QEL_HOME directory: {}/qel: Permission denied -- {}", r.string(), yours)};
        case Sudo::user_xdg_data_home_in_roots_folder: {
            RunOptions o = with_home("HOME", h);
            o.unset.erase(std::remove(o.unset.begin(), o.unset.end(), "XDG_DATA_HOME"), o.unset.end());
            o.set.emplace_back("XDG_DATA_HOME", r.string());
            return {o, true, fmt::format("Failed to create qel home directory: {}/qel: Permission denied -- {}", r.string(), yours)};
        }
        case Sudo::user_local_share_of_another: {
            fs::create_directories(h / ".local/share");
            ::chown((h / ".local").c_str(), u.uid(), u.gid());
            ::chown((h / ".local/share").c_str(), 65534, 65534);  // nobody's
            return {with_home("HOME", h), true,
                    fmt::format("Refusing the qel home: {}/.local/share/qel: its folder {}/.local/share belongs to user 65534 -- {}",
                                h.string(), h.string(), yours)};
        }
        }
        return {};
    }
};

TEST_P(HomeUnderSudo, TheLineSaysWhatToDo) {
    SKIP_UNLESS_USERS_CAN_BE_MADE();
    const fs::path h = tmp() / "home-of-u";
    const test::MadeUser u(h);
    ASSERT_TRUE(u.made()) << u.error();
    const Stage s = stage(GetParam().how, u, h);
    RunOutcome listed, doctor;
    if (s.as_user) {
        RUN_AS(u, (std::vector<std::string>{"list"}), s.o, listed);
        RUN_AS(u, (std::vector<std::string>{"doctor"}), s.o, doctor);
    } else {
        listed = as_root({"list"}, s.o);
        doctor = as_root({"doctor"}, s.o);
    }
    EXPECT_EQ(listed.exit_code, 1);
    EXPECT_EQ(listed.std_err, s.line + "\n");
    EXPECT_EQ(doctor.exit_code, 1);
    EXPECT_TRUE(doctor.std_out.starts_with("[Fail] home: " + s.line + "\n")) << doctor.std_out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HomeUnderSudo,
    ::testing::Values(SudoCase{"root_xdg_data_home_of_the_user", Sudo::root_xdg_data_home_of_the_user},
                      SudoCase{"root_qel_home_of_the_user", Sudo::root_qel_home_of_the_user},
                      SudoCase{"user_home_of_root_closed", Sudo::user_home_of_root_closed},
                      SudoCase{"user_home_of_root_open", Sudo::user_home_of_root_open},
                      SudoCase{"user_home_of_root_holding_its_qel", Sudo::user_home_of_root_holding_its_qel},
                      SudoCase{"user_qel_home_in_roots_folder", Sudo::user_qel_home_in_roots_folder},
                      SudoCase{"user_xdg_data_home_in_roots_folder", Sudo::user_xdg_data_home_in_roots_folder},
                      SudoCase{"user_local_share_of_another", Sudo::user_local_share_of_another}),
    test::CaseName{});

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
