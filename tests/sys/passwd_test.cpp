// The password-file reader behind the user's home: which entry gives the home, and files that
// give none; and who is in a group, for a folder that group may write: the user alone (a private
// group), or others too.

#include "sys/passwd.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/case_name.h"
#include "support/mount_namespace.h"
#include "support/support.h"

namespace vyk {
namespace {

constexpr std::string_view kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "# a comment that looks like an entry:x:1001:1001::/comment:/bin/sh\n"
    "+nis::1002:1002::/nis:/bin/sh\n"
    "-blocked::1003:1003::/blocked:/bin/sh\n"
    "\n"
    "u:x:1000:1000:A User,,,:/home/u:/bin/bash\n"
    "twin:x:1000:1000::/home/twin:/bin/sh\n"
    "nohome:x:1004:1004:::/bin/sh\n"
    "short:x:1005:1005\n"
    "badid:x:10a6:1006::/bad:/bin/sh\n"
    "big:x:4294967296:1::/overflow:/bin/sh\n"
    "last:x:1007:1007::/home/last:/bin/sh";  // no line feed at the end

struct PasswdCase {
    const char* name;
    uint32_t uid;
    std::optional<std::string> home;
};

void PrintTo(const PasswdCase& c, std::ostream* os) { *os << c.name; }

class PasswdHome : public ::testing::TestWithParam<PasswdCase> {};

TEST_P(PasswdHome, FirstEntryOfTheUidGivesItsHome) {
    const auto got = home_from_passwd_text(kPasswd, GetParam().uid);
    if (!GetParam().home) {
        EXPECT_FALSE(got) << got->string();
        return;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->string(), *GetParam().home);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PasswdHome,
    ::testing::Values(PasswdCase{"root", 0, "/root"}, PasswdCase{"user", 1000, "/home/u"},
                      PasswdCase{"comment_line", 1001, std::nullopt}, PasswdCase{"plus_line", 1002, std::nullopt},
                      PasswdCase{"minus_line", 1003, std::nullopt}, PasswdCase{"empty_home", 1004, std::nullopt},
                      PasswdCase{"too_few_fields", 1005, std::nullopt}, PasswdCase{"uid_not_decimal", 1006, std::nullopt},
                      PasswdCase{"uid_out_of_range", 0xFFFFFFFFu, std::nullopt},
                      PasswdCase{"last_line_without_feed", 1007, "/home/last"},
                      PasswdCase{"unlisted", 54321, std::nullopt}),
    test::CaseName{});

// The users and groups the membership cases read: u (1000) with its private group, t (1010) with
// a group of its own that lists w too, w (1020) whose primary group 1030 is x's (1040) too.
constexpr std::string_view kUsers =
    "root:x:0:0:root:/root:/bin/bash\n"
    "u:x:1000:1000::/home/u:/bin/sh\n"
    "twin:x:1000:1000::/home/twin:/bin/sh\n"  // a second entry of u's uid: still u
    "t:x:1010:1010::/home/t:/bin/sh\n"
    "w:x:1020:1030::/home/w:/bin/sh\n"
    "x:x:1040:1030::/home/x:/bin/sh\n"
    "# y:x:1050:1050::/comment:/bin/sh\n"
    "y:x:1050:1060::/home/y:/bin/sh\n";
constexpr std::string_view kGroups =
    "root:x:0:\n"
    "u:x:1000:\n"
    "t:x:1010:t,w\n"
    "w:x:1030:\n"
    "ulisted:x:1040:u\n"
    "twice:x:1050:u\n"
    "twice:x:1050:y\n"
    "nobodys:x:1070:\n"
    "y:x:1060:\n";

struct GroupCase {
    const char* name;
    uint32_t gid, uid;
    const char* why_not;  // nullptr: the user is the group's one member
};
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class GroupMembers : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GroupMembers, OnlyTheUsersOwnGroupCountsAsTheUsers) {
    const GroupCase& c = GetParam();
    std::string why;
    const bool sole = sole_member_of_group_text({kUsers, kGroups, std::nullopt}, c.gid, c.uid, &why);
    EXPECT_EQ(sole, c.why_not == nullptr) << why;
    if (c.why_not) {
        EXPECT_EQ(why, c.why_not);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupMembers,
    ::testing::Values(GroupCase{"private_group", 1000, 1000, nullptr},
                      GroupCase{"a_group_listing_only_the_user", 1040, 1000, nullptr},
                      GroupCase{"group_listing_another_member", 1010, 1010, "its group t has another member, w, by /etc/group"},
                      GroupCase{"primary_group_of_another_user", 1030, 1020, "its group w has another member, x, by /etc/passwd"},
                      GroupCase{"a_second_line_of_the_group_lists_another", 1050, 1000, "its group twice has another member, y, by /etc/group"},
                      GroupCase{"a_group_the_user_is_not_in", 1070, 1000, "its group nobodys is not the user's own"},
                      GroupCase{"an_unlisted_group", 4242, 1000, "its group 4242 is not in /etc/group"},
                      GroupCase{"an_unlisted_user", 1000, 5555, "its group u has another member, u, by /etc/passwd"}),
    test::CaseName{});

TEST(GroupMembers, AGroupListingOnlyTheUserIsItsAlone) {
    constexpr std::string_view users = "u:x:1000:1000::/home/u:/bin/sh\nv:x:1001:1001::/home/v:/bin/sh\n";
    EXPECT_TRUE(sole_member_of_group_text({users, "team:x:2000:u,u\n", std::nullopt}, 2000, 1000));
    EXPECT_FALSE(sole_member_of_group_text({users, "team:x:2000:u,v\n", std::nullopt}, 2000, 1000));
    EXPECT_FALSE(sole_member_of_group_text({users, "team:x:2000:\n", std::nullopt}, 2000, 1000));
}

// Login gives a process its groups by reading every line of the group file as a group line (a
// comment or a "+"/"-" line too) and ids as strtoul reads them: each line below gives v (1002),
// or w (1003) by its primary group, u's private group 1001, unless the row says it gives nobody.
struct LoginCase {
    const char* name;
    const char* group_line;
    const char* passwd_line;
    const char* nsswitch;  // nullptr: no such file
    const char* why_not;   // nullptr: still u's alone
};
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class GroupLinesAsLoginReadsThem : public ::testing::TestWithParam<LoginCase> {};

TEST_P(GroupLinesAsLoginReadsThem, GiveTheGroupToWhomLoginGivesIt) {
    const LoginCase& c = GetParam();
    const std::string users = std::string("u:x:1001:1001::/home/u:/bin/sh\nv:x:1002:1002::/home/v:/bin/sh\n") + c.passwd_line;
    const std::string groups = std::string("u:x:1001:\nv:x:1002:\n") + c.group_line;
    std::string why;
    const bool sole = sole_member_of_group_text(
        {users, groups, c.nsswitch ? std::optional<std::string_view>(c.nsswitch) : std::nullopt}, 1001, 1001, &why);
    EXPECT_EQ(sole, c.why_not == nullptr) << why;
    if (c.why_not) {
        EXPECT_EQ(why, c.why_not);
    }
}

constexpr const char* kByGroup = "its group u has another member, v, by /etc/group";
constexpr const char* kByPasswd = "its group u has another member, w, by /etc/passwd";
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupLinesAsLoginReadsThem,
    ::testing::Values(LoginCase{"commented_out_membership", "#u:x:1001:v\n", "", nullptr, kByGroup},
                      LoginCase{"minus_line", "-u:x:1001:v\n", "", nullptr, kByGroup},
                      LoginCase{"plus_line", "+u:x:1001:v\n", "", nullptr, kByGroup},
                      LoginCase{"plus_line_without_gid", "+u:x::v\n", "", nullptr, nullptr},  // reads as gid 0
                      LoginCase{"leading_blank", "  team:x:1001:v\n", "", nullptr, kByGroup},
                      LoginCase{"gid_after_a_blank", "team:x: 1001:v\n", "", nullptr, kByGroup},
                      LoginCase{"gid_with_a_plus", "team:x:+1001:v\n", "", nullptr, kByGroup},
                      LoginCase{"gid_past_32_bits", "team:x:4294968297:v\n", "", nullptr, kByGroup},
                      LoginCase{"gid_negative", "team:x:-4294966295:v\n", "", nullptr, kByGroup},
                      LoginCase{"member_after_blanks", "team:x:1001:u,  v\n", "", nullptr, kByGroup},
                      LoginCase{"gid_with_junk_after_it", "team:x:1001x:v\n", "", nullptr, nullptr},
                      LoginCase{"gid_missing", "team:x::v\n", "", nullptr, nullptr},
                      LoginCase{"members_only_a_carriage_return", "u:x:1001:\r\n", "", nullptr, nullptr},
                      LoginCase{"member_with_a_trailing_blank", "u:x:1001:u \n", "", nullptr,
                                "its group u has another member, u , by /etc/group"},
                      LoginCase{"primary_gid_after_a_blank", "", "w:x:1003: 1001::/home/w:/bin/sh\n", nullptr, kByPasswd},
                      LoginCase{"primary_gid_with_a_plus", "", "w:x:1003:+1001::/home/w:/bin/sh\n", nullptr, kByPasswd},
                      LoginCase{"passwd_entry_after_blanks", "", "   w:x:1003:1001::/home/w:/bin/sh\n", nullptr, kByPasswd},
                      LoginCase{"commented_out_passwd_entry", "", "#w:x:1003:1001::/home/w:/bin/sh\n", nullptr, nullptr},
                      LoginCase{"groups_from_ldap", "", "", "passwd: files\ngroup: files ldap\n", 
                                "its group u may have members from ldap, by /etc/nsswitch.conf"},
                      LoginCase{"users_from_sss", "", "", "passwd: files sss\n",
                                "its group u may have members from sss, by /etc/nsswitch.conf"},
                      LoginCase{"initgroups_from_db", "", "", "initgroups: db files\n",
                                "its group u may have members from db, by /etc/nsswitch.conf"},
                      LoginCase{"files_and_systemd", "", "", "passwd: files systemd\ngroup:  files [NOTFOUND=return] systemd\n", nullptr},
                      LoginCase{"a_commented_out_source", "", "", "group: files # ldap\n#group: ldap\nhosts: files dns\n", nullptr}),
    test::CaseName{});

// Root counts as ours: a group only root is in, as primary group or listed, is the user's; a
// group nobody is in is not.
TEST(GroupMembers, RootCountsAsOurs) {
    constexpr std::string_view users = "root:x:0:0::/root:/bin/sh\nu:x:1000:1000::/home/u:/bin/sh\n";
    std::string why;
    EXPECT_TRUE(sole_member_of_group_text({users, "root:x:0:\nu:x:1000:\n", std::nullopt}, 0, 1000, &why)) << why;
    EXPECT_TRUE(sole_member_of_group_text({users, "team:x:2000:root\n", std::nullopt}, 2000, 1000, &why)) << why;
    EXPECT_TRUE(sole_member_of_group_text({users, "team:x:2000:root,u\n", std::nullopt}, 2000, 1000, &why)) << why;
    EXPECT_FALSE(sole_member_of_group_text({users, "team:x:2000:\n", std::nullopt}, 2000, 1000, &why));
    EXPECT_EQ(why, "its group team is not the user's own");
}

// systemd's user database, where nsswitch.conf names systemd: what in it gives u's private group
// (1001) to another (v, 1002, or a user only a record has), and what does not.
struct UserDbCase {
    const char* name;
    UserDb db;
    const char* why_not;  // nullptr: still u's alone
};
void PrintTo(const UserDbCase& c, std::ostream* os) { *os << c.name; }

class GroupMembersByTheUserDatabase : public ::testing::TestWithParam<UserDbCase> {};

constexpr std::string_view kDbUsers = "root:x:0:0::/root:/bin/sh\nu:x:1001:1001::/home/u:/bin/sh\nv:x:1002:1002::/home/v:/bin/sh\n";
constexpr std::string_view kDbGroups = "u:x:1001:\nv:x:1002:\nalias:x:1001:\n";

TEST_P(GroupMembersByTheUserDatabase, GivesTheGroupToWhomTheModuleGivesIt) {
    const UserDbCase& c = GetParam();
    std::string why;
    const bool sole = sole_member_of_group_text({kDbUsers, kDbGroups, "group: files systemd\n", &c.db}, 1001, 1001, &why);
    EXPECT_EQ(sole, c.why_not == nullptr) << why;
    if (c.why_not) {
        EXPECT_EQ(why, c.why_not);
    }
    // Where nsswitch.conf does not name systemd, login never reads the database.
    EXPECT_TRUE(sole_member_of_group_text({kDbUsers, kDbGroups, "group: files\n", &c.db}, 1001, 1001, &why)) << why;
}

UserDb memberships(std::vector<UserDbMembership> m) {
    UserDb db;
    db.memberships = std::move(m);
    return db;
}
UserDb users(std::vector<UserDbUser> u) {
    UserDb db;
    db.users = std::move(u);
    return db;
}
UserDb groups(std::vector<UserDbGroup> g) {
    UserDb db;
    db.groups = std::move(g);
    return db;
}
UserDb services(std::vector<std::string> s) {
    UserDb db;
    db.services = std::move(s);
    db.services_dir = "/run/systemd/userdb";
    return db;
}
UserDb unreadable(std::string why) {
    UserDb db;
    db.unreadable = std::move(why);
    return db;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupMembersByTheUserDatabase,
    ::testing::Values(
        UserDbCase{"nothing", {}, nullptr},
        UserDbCase{"membership_of_another", memberships({{"v", "u", "/run/userdb/v:u.membership"}}),
                   "its group u has another member, v, by /run/userdb/v:u.membership"},
        UserDbCase{"membership_by_another_name_of_the_gid", memberships({{"w", "alias", "/etc/userdb/w:alias.membership"}}),
                   "its group u has another member, w, by /etc/userdb/w:alias.membership"},
        UserDbCase{"membership_by_a_group_record_of_the_gid",
                   [] {
                       UserDb db = memberships({{"v", "staff", "/etc/userdb/v:staff.membership"}});
                       db.groups = {{"staff", 1001, {}, "/etc/userdb/staff.group"}};
                       return db;
                   }(),
                   "its group u has another member, v, by /etc/userdb/v:staff.membership"},
        UserDbCase{"membership_of_another_group", memberships({{"v", "v", "/run/userdb/v:v.membership"}}), nullptr},
        UserDbCase{"membership_of_the_user_and_root",
                   memberships({{"u", "u", "/run/userdb/u:u.membership"}, {"root", "u", "/run/userdb/root:u.membership"}}),
                   nullptr},
        UserDbCase{"user_record_with_the_gid", users({{"rec", 1503, {1001}, "/etc/userdb/rec.user"}}),
                   "its group u has another member, rec, by /etc/userdb/rec.user"},
        UserDbCase{"user_record_with_the_gid_on_another_machine", users({{"rec", 1503, {1503, 1001}, "/etc/userdb/rec.user"}}),
                   "its group u has another member, rec, by /etc/userdb/rec.user"},
        UserDbCase{"user_record_of_the_user", users({{"u", 1001, {1001}, "/etc/userdb/u.user"}}), nullptr},
        UserDbCase{"user_record_of_another_gid", users({{"rec", 1503, {1503}, "/etc/userdb/rec.user"}}), nullptr},
        UserDbCase{"group_record_with_the_gid", groups({{"staff", 1001, {"u", "v"}, "/usr/lib/userdb/staff.group"}}),
                   "its group u has another member, v, by /usr/lib/userdb/staff.group"},
        UserDbCase{"group_record_of_another_gid", groups({{"staff", 2000, {"v"}, "/usr/lib/userdb/staff.group"}}), nullptr},
        UserDbCase{"a_service", services({"io.systemd.DynamicUser", "io.systemd.Home"}),
                   "its group u may have members from io.systemd.Home, by /run/systemd/userdb"},
        UserDbCase{"systemds_dynamic_users", services({"io.systemd.DynamicUser"}), nullptr},
        UserDbCase{"a_record_that_does_not_parse", unreadable("/etc/userdb/x.user, which does not parse"),
                   "its group u may have members from /etc/userdb/x.user, which does not parse"}),
    test::CaseName{});

// What a process keeps of the account files holds until one of them, or a folder of systemd's
// user database, changes: then `reread_accounts_if_changed` drops it and the next judgement reads
// them afresh. In a mount namespace of the test's own, copies bound over /etc/passwd and
// /etc/group and a tmpfs over /run; root only.
TEST(RereadAccounts, DropsWhatWasKeptOnceASourceChanged) {
    if (::geteuid() != 0 || !test::own_mount_namespace_possible()) GTEST_SKIP() << "needs root and a mount namespace";
    test::TempDir dir;
    const auto passwd = dir.path() / "passwd", group = dir.path() / "group";
    test::write_file(passwd, test::read_file("/etc/passwd") + "vykreread:x:4242000:4242000::/:/bin/sh\n");
    test::write_file(group, test::read_file("/etc/group") + "vykreread:x:4242000:\n");
    const test::AccountFilesLock no_useradd_meanwhile;  // its rename would undo the binds
    const auto got = test::in_own_mount_namespace(
        {{"/etc/passwd", passwd}, {"/etc/group", group}},
        [&] {
            (void)reread_accounts_if_changed();  // what the test process kept of the machine's files
            std::vector<std::string> out;
            const auto judged = [&] {
                std::string why;
                out.push_back(sole_member_of_group(4242000, 4242000, &why) ? "sole" : why);
            };
            judged();
            out.push_back(reread_accounts_if_changed() ? "dropped" : "kept");
            // Written in place: the bound file is the same one, only longer.
            std::FILE* f = std::fopen(group.c_str(), "a");
            std::fputs("vykreread2:x:4242000:intruder\n", f);
            std::fclose(f);
            judged();  // still the kept verdict
            out.push_back(reread_accounts_if_changed() ? "dropped" : "kept");
            judged();
            out.push_back(reread_accounts_if_changed() ? "dropped" : "kept");
            ::mkdir("/run/userdb", 0755);  // a drop-in folder appears
            out.push_back(reread_accounts_if_changed() ? "dropped" : "kept");
            return out;
        },
        [] { return ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 ? "" : "a tmpfs over /run"; });
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (std::vector<std::string>{"sole", "kept", "sole", "dropped",
                                              "its group vykreread has another member, intruder, by /etc/group", "kept",
                                              "dropped"}));
}

// The machine's group file is read a chunk at a time: a line across the end of a chunk, one
// longer than a chunk, the last one without a line feed and one cut by a NUL read as they do
// whole. In a mount namespace of the test's own, with a copy bound over /etc/group; root only.
TEST(GroupMembers, ALongGroupFileReadsAsItsText) {
    if (::geteuid() != 0 || !test::own_mount_namespace_possible()) GTEST_SKIP() << "needs root and a mount namespace";
    std::string text = "root:x:0:\n";
    // The reader's first read is 4 KiB, each later one 64 KiB, each after the partial line the
    // last one ended in: the next ends 64 KiB past where that line began.
    constexpr size_t kChunk = 64 << 10;
    size_t chunk_end = 4 << 10;
    for (int k = 1; k <= 3; ++k) {
        const size_t start = chunk_end - 10;
        while (text.size() + 64 < start) text += "filler" + std::to_string(text.size()) + ":x:4243999:f\n";
        text += "p:x:1:" + std::string(start - text.size() - 7, 'a') + "\n";
        text += fmt::format("cross{}:x:{}:intruder{}\n", k, 4243000 + k, k);
        chunk_end = start + kChunk;
    }
    std::string members;
    while (members.size() < 3 * kChunk) members += "m" + std::to_string(members.size()) + ",";
    text += "long:x:4243010:" + members + "far\n";
    text += std::string("nul:x:4243030:a\0b,c\n", 20);
    text += "last:x:4243020:end";  // no line feed
    test::TempDir dir;
    const auto group = dir.path() / "group";
    test::write_file(group, text);
    const test::AccountFilesLock no_useradd_meanwhile;
    const auto got = test::in_own_mount_namespace({{"/etc/group", group}}, [&] {
        (void)reread_accounts_if_changed();  // what the test process kept of the machine's files
        std::vector<std::string> out;
        for (const uint32_t gid : {4243001u, 4243002u, 4243003u, 4243010u, 4243030u, 4243020u}) {
            std::string why;
            out.push_back(sole_member_of_group(gid, 4242000, &why) ? "sole" : why);
        }
        return out;
    });
    ASSERT_TRUE(got) << got.error();
    const auto by = [](const char* group, const char* member) {
        return fmt::format("its group {} has another member, {}, by /etc/group", group, member);
    };
    EXPECT_EQ(*got, (std::vector<std::string>{by("cross1", "intruder1"), by("cross2", "intruder2"), by("cross3", "intruder3"),
                                              by("long", "m0"), by("nul", "a"), by("last", "end")}));
}

TEST(PasswdFile, ReadsTheNamedFileAndNothingThatIsNotOne) {
    test::TempDir dir;
    const auto file = dir.path() / "passwd";
    test::write_file(file, std::string(kPasswd));
    EXPECT_EQ(home_from_passwd_file(file, 1000), std::filesystem::path("/home/u"));
    EXPECT_FALSE(home_from_passwd_file(dir.path() / "missing", 0));
    // A FIFO in its place is refused at once, not waited on for a writer.
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(home_from_passwd_file(fifo, 0));
}

// The name a line gives for whose a folder is: the first entry of the uid, as for the home.
TEST(UserName, FirstEntryOfTheUidGivesItsName) {
    EXPECT_EQ(user_name_from_passwd_text(kPasswd, 0), "root");
    EXPECT_EQ(user_name_from_passwd_text(kPasswd, 1000), "u");  // not its twin
    EXPECT_EQ(user_name_from_passwd_text(kPasswd, 1005), "short");
    EXPECT_EQ(user_name_from_passwd_text(kPasswd, 1007), "last");
    for (const uint32_t passed_over : {1001u, 1002u, 1003u, 1006u, 54321u})
        EXPECT_EQ(user_name_from_passwd_text(kPasswd, passed_over), std::nullopt) << passed_over;
    EXPECT_EQ(user_name_from_passwd_text(":x:1008:1008::/home/n:/bin/sh\n", 1008), std::nullopt);
    EXPECT_EQ(user_name_from_passwd_text("a\x1b]0;t\x07:x:1009:1009::/:/bin/sh\n", 1009), "a\x1b]0;t\x07");
    // The machine's own file; an unknown user shows as its number.
    EXPECT_EQ(shown_user_name(0), "root");
    EXPECT_EQ(shown_user_name(4000000000u), "4000000000");
}

}  // namespace
}  // namespace vyk
