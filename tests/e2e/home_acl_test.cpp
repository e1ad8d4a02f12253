// Folders on the way to the home that an access ACL opens, with users made for each test: the
// user, another user, and a team group that other user is in. The kernel lets a named user or
// group of a folder's ACL write there when its entry and the mask both have write, while the
// mode's group bits show only the mask: a 0775 folder of the user's private group may so be open
// to another user. Such a folder counts as others' and the home is refused, saying which entry to
// remove; entries that let nobody else write leave it the user's. Each row first checks with the
// kernel itself that the other user can (or cannot) make a folder there, so an ACL that did not
// take cannot pass a row. Root only (on a file system with ACLs): the tests skip otherwise.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/case_name.h"
#include "support/made_user.h"
#include "support/posix_acl.h"
#include "support/user_homes.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::AclEntry;

// Where the ACL stands: on the user's ~/.local/share (under ~/.local at 0775, as a umask of 002
// leaves both), on the user's home folder itself, or on a root-owned team folder holding root's
// QEL_HOME.
enum class AclOn { users_local_share, users_home_folder, roots_team_folder };
// Whom a named entry of the ACL names.
enum class Named { other_user, the_user, team, users_own_group, root_group };
struct NamedEntry {
    Named who;
    uint16_t perm;  // r = 4, w = 2, x = 1
};
struct AclCase {
    std::string name;
    AclOn on;
    std::vector<NamedEntry> named;
    uint16_t mask;  // also the folder's group bits
    enum class Home { refused, used } home;
};
void PrintTo(const AclCase& c, std::ostream* os) { *os << c.name; }

class HomeUnderAnAcl : public test::HomeOfAUser, public ::testing::WithParamInterface<AclCase> {
protected:
    // Runs `args` as the user, or as root for root's team folder; false when the user cannot
    // reach the binary.
    bool run(const AclCase& c, const test::MadeUser& u, const std::vector<std::string>& args, const RunOptions& o,
             RunOutcome& out) const {
        if (c.on == AclOn::roots_team_folder) {
            out = as_root(args, o);
            return true;
        }
        return as_user(u, args, o, out);
    }
};

TEST_P(HomeUnderAnAcl, CountsAsOthersWhenItLetsAnotherUserWrite) {
    SKIP_UNLESS_USERS_CAN_BE_MADE();
    const AclCase& c = GetParam();
    const test::MadeGroup team;
    ASSERT_TRUE(team.made()) << team.error();
    const fs::path h = tmp() / "home-of-u";
    const test::MadeUser u(h);
    ASSERT_TRUE(u.made()) << u.error();
    const test::MadeUser other({}, {"-G", team.name()});
    ASSERT_TRUE(other.made()) << other.error();
    // As Debian makes homes: others pass through it to the folders below.
    ASSERT_EQ(::chmod(h.c_str(), 0755), 0);

    fs::path folder, home;
    RunOptions o;
    uint16_t group_obj = 5;  // the owning group's entry, as the mode had it before the ACL
    switch (c.on) {
    case AclOn::users_local_share:
        ASSERT_NO_FATAL_FAILURE(test::users_folder(h / ".local", u, 0775));
        ASSERT_NO_FATAL_FAILURE(test::users_folder(h / ".local/share", u, 0775));
        folder = h / ".local/share";
        group_obj = 7;
        home = h / ".local/share/qel";
        o = with_home("HOME", h);
        break;
    case AclOn::users_home_folder:
        folder = h;
        home = h / ".local/share/qel";
        o = with_home("HOME", h);
        break;
    case AclOn::roots_team_folder:
        folder = tmp() / "team";
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        home = folder / "qel";
        o = with_home("QEL_HOME", home);
        break;
    }
    std::vector<AclEntry> acl{{AclEntry::user_obj, 7}, {AclEntry::group_obj, group_obj}, {AclEntry::mask, c.mask},
                              {AclEntry::other, 5}};
    std::vector<std::string> lets, removes;  // what the refusal names: users first, then groups
    for (const NamedEntry& n : c.named) {
        switch (n.who) {
        case Named::other_user:
            acl.push_back({AclEntry::user, n.perm, other.uid()});
            if (n.perm & 2) {
                lets.push_back("user " + other.name());
                removes.push_back("u:" + other.name());
            }
            break;
        case Named::the_user: acl.push_back({AclEntry::user, n.perm, u.uid()}); break;
        case Named::users_own_group: acl.push_back({AclEntry::group, n.perm, u.gid()}); break;
        case Named::root_group: acl.push_back({AclEntry::group, n.perm, 0}); break;
        case Named::team: break;
        }
    }
    for (const NamedEntry& n : c.named) {
        if (n.who != Named::team) continue;
        acl.push_back({AclEntry::group, n.perm, team.gid()});
        if (n.perm & 2) {
            lets.push_back("group " + team.name());
            removes.push_back("g:" + team.name());
        }
    }
    const int set = test::set_access_acl(folder, acl);
    if (set == EOPNOTSUPP) GTEST_SKIP() << "the file system of " << folder << " keeps no ACLs";
    ASSERT_EQ(set, 0) << folder << ": " << std::strerror(set);
    ASSERT_EQ(test::access_acl(folder), test::acl_xattr(acl)) << "the ACL did not take";
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    const unsigned mode = st.st_mode & 07777;
    ASSERT_EQ(mode, 0705u | (c.mask << 3)) << "the folder's group bits are the ACL's mask";
    const int other_makes = other.may_make_in(folder);
    if (c.home == AclCase::Home::refused) {
        ASSERT_EQ(other_makes, 0) << other.name() << " cannot write in " << folder << ": " << std::strerror(other_makes);
    } else {
        ASSERT_EQ(other_makes, EACCES) << other.name() << " can write in " << folder;
    }

    RunOutcome r;
    if (c.home == AclCase::Home::used) {
        if (!run(c, u, {"setup", "quarn"}, o, r)) GTEST_SKIP() << u.name() << " cannot run " << test::vyk_binary();
        EXPECT_EQ(r.exit_code, 0) << r.std_err;
        ASSERT_TRUE(run(c, u, {"list", "--all"}, o, r));
        EXPECT_EQ(r.exit_code, 0) << r.std_err;
        EXPECT_NE(r.std_out.find("quarn"), std::string::npos) << r.std_out;
        ASSERT_TRUE(run(c, u, {"doctor"}, o, r));
        EXPECT_TRUE(r.std_out.starts_with("[Pass] home: " + home.string() + "\n")) << r.std_out;
        return;
    }
    std::string lets_text = lets.at(0), removes_text = removes.at(0);
    for (size_t i = 1; i < lets.size(); ++i) {
        lets_text += " and " + lets[i];
        removes_text += "," + removes[i];
    }
    const std::string line = fmt::format(
        "Refusing {}: {}: its folder {} can be written by other users (mode {:04o}: its ACL lets {} write) -- setfacl -x {} {}",
        c.on == AclOn::roots_team_folder ? "QEL_HOME" : "the qel home", home.string(), folder.string(), mode, lets_text,
        removes_text, folder.string());
    const auto before = test::tree_below(tmp());
    if (!run(c, u, {"list"}, o, r)) GTEST_SKIP() << u.name() << " cannot run " << test::vyk_binary();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.std_err, line + "\n");
    ASSERT_TRUE(run(c, u, {"setup", "quarn"}, o, r));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.std_err, line + "\n");
    ASSERT_TRUE(run(c, u, {"doctor"}, o, r));
    EXPECT_EQ(r.std_out.find("[Pass] home"), std::string::npos) << r.std_out;
    EXPECT_NE(r.std_out.find("[Fail] home: " + line), std::string::npos) << r.std_out;
    EXPECT_EQ(test::tree_below(tmp()), before) << "something was made under a folder others may write";
}

std::vector<AclCase> acl_cases() {
    using Home = AclCase::Home;
    return {
        // Another user or a team may write: the folder is others'.
        {"local_share_other_user_rwx", AclOn::users_local_share, {{Named::other_user, 7}}, 7, Home::refused},
        {"local_share_team_rwx", AclOn::users_local_share, {{Named::team, 7}}, 7, Home::refused},
        {"local_share_other_user_and_team_rwx", AclOn::users_local_share, {{Named::other_user, 7}, {Named::team, 7}}, 7,
         Home::refused},
        {"home_folder_other_user_rwx", AclOn::users_home_folder, {{Named::other_user, 7}}, 7, Home::refused},
        {"roots_team_folder_team_rwx", AclOn::roots_team_folder, {{Named::team, 7}}, 7, Home::refused},
        // Entries that let nobody else write: still the user's.
        {"local_share_the_user_itself_rwx", AclOn::users_local_share, {{Named::the_user, 7}}, 7, Home::used},
        {"local_share_other_user_r_x", AclOn::users_local_share, {{Named::other_user, 5}}, 7, Home::used},
        {"local_share_other_user_rwx_under_mask_r_x", AclOn::users_local_share, {{Named::other_user, 7}}, 5, Home::used},
        {"local_share_users_own_group_rwx", AclOn::users_local_share, {{Named::users_own_group, 7}}, 7, Home::used},
        // Root's group, which only root is in: root may write anything anyway.
        {"local_share_root_group_rwx", AclOn::users_local_share, {{Named::root_group, 7}}, 7, Home::used},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, HomeUnderAnAcl, ::testing::ValuesIn(acl_cases()), test::CaseName{});

}  // namespace
}  // namespace vyk
