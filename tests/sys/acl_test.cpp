// The access ACL as the kernel keeps it, and the folders it lets others write: a named user or a
// group not the user's alone with write, under a mask with write, makes a folder of ours others',
// though its mode alone (the mask in its group bits) looks as a private group's 0775 does.
#include "sys/acl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/posix_acl.h"
#include "support/support.h"
#include "sys/dirs.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using Spec = test::AclEntry;

TEST(AccessAcl, ParsesTheKernelsBytesAndRefusesWhatItCannotRead) {
    const std::string raw = test::acl_xattr({{Spec::user_obj, 7}, {Spec::user, 6, 1234}, {Spec::group_obj, 5},
                                             {Spec::mask, 7}, {Spec::other, 5}});
    const auto acl = parse_access_acl(raw);
    ASSERT_TRUE(acl) << acl.error();
    ASSERT_EQ(acl->size(), 5u);
    EXPECT_EQ((*acl)[1].tag, AclEntry::user);
    EXPECT_EQ((*acl)[1].perm, 6);
    EXPECT_EQ((*acl)[1].id, 1234u);
    EXPECT_EQ(parse_access_acl(raw.substr(0, raw.size() - 1)).error(), "an ACL of 43 bytes");
    EXPECT_EQ(parse_access_acl(std::string("\x01\0\0\0", 4)).error(), "an ACL of version 1");
    EXPECT_EQ(parse_access_acl(test::acl_xattr({{static_cast<Spec::Tag>(0x40), 7}})).error(), "an ACL entry of tag 64");
}

TEST(AccessAcl, WritersAreTheEntriesWithWriteUnderTheMask) {
    const std::vector<AclEntry> acl{{AclEntry::user_obj, 7, 0}, {AclEntry::user, 7, 10}, {AclEntry::user, 5, 11},
                                    {AclEntry::group_obj, 7, 0}, {AclEntry::group, 3, 20}, {AclEntry::mask, 7, 0},
                                    {AclEntry::other, 5, 0}};
    const AclWriters w = acl_writers(acl);
    EXPECT_EQ(w.users, std::vector<uint32_t>{10});
    EXPECT_EQ(w.groups, std::vector<uint32_t>{20});
    EXPECT_TRUE(w.owning_group);
    std::vector<AclEntry> masked = acl;
    masked[5].perm = 5;
    const AclWriters none = acl_writers(masked);
    EXPECT_TRUE(none.users.empty() && none.groups.empty() && !none.owning_group);
}

// A folder of ours with an ACL that its owner may write (no root needed: the ids need not be
// anyone's). Its owning group gets no write, so only the named entries count.
constexpr uint32_t kAclSomeUid = 54321;
constexpr uint32_t kAclUnlistedGid = 3999999;  // /etc/group does not list it: not the user's alone
struct AclCase {
    std::string name;
    std::vector<Spec> named;  // besides the base entries
    uint16_t mask;
    std::string why;  // empty: nobody else may write; "<f>" stands for the folder
    std::string advice;
};
void PrintTo(const AclCase& c, std::ostream* os) { *os << c.name; }

class FolderWithAnAcl : public ::testing::TestWithParam<AclCase> {};

TEST_P(FolderWithAnAcl, CountsAsOthersWhenAnotherMayWriteThroughIt) {
    const AclCase& c = GetParam();
    test::TempDir scratch;
    const fs::path f = scratch.path() / "shared";
    fs::create_directories(f / "below");
    ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
    std::vector<Spec> acl{{Spec::user_obj, 7}, {Spec::group_obj, 5}};
    acl.insert(acl.end(), c.named.begin(), c.named.end());
    acl.push_back({Spec::mask, c.mask});
    acl.push_back({Spec::other, 5});
    if (const int err = test::set_access_acl(f, acl))
        GTEST_SKIP() << "the scratch directory's file system keeps no ACL: " << std::strerror(err);
    auto walked = walk_path(f / "below", MakeMissing::no);
    const auto with_folder = [&](std::string s) {
        for (size_t at; (at = s.find("<f>")) != std::string::npos;) s.replace(at, 3, f.string());
        return s;
    };
    if (c.why.empty()) {
        EXPECT_TRUE(walked) << walked.error().why;
        return;
    }
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().why, with_folder(c.why));
    EXPECT_EQ(walked.error().advice, with_folder(c.advice));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderWithAnAcl,
    ::testing::Values(
        AclCase{"a_named_user_with_write", {{Spec::user, 7, kAclSomeUid}}, 7,
                "its folder <f> can be written by other users (mode 0775: its ACL lets user 54321 write)",
                "setfacl -x u:54321 <f>"},
        AclCase{"a_named_group_with_write", {{Spec::group, 6, kAclUnlistedGid}}, 7,
                "its folder <f> can be written by other users (mode 0775: its ACL lets group 3999999 write)",
                "setfacl -x g:3999999 <f>"},
        AclCase{"both", {{Spec::user, 7, kAclSomeUid}, {Spec::group, 7, kAclUnlistedGid}}, 7,
                "its folder <f> can be written by other users (mode 0775: its ACL lets user 54321 and group 3999999 write)",
                "setfacl -x u:54321,g:3999999 <f>"},
        AclCase{"a_named_user_without_write", {{Spec::user, 5, kAclSomeUid}}, 7, "", ""},
        AclCase{"write_the_mask_takes_away", {{Spec::user, 7, kAclSomeUid}, {Spec::group, 7, kAclUnlistedGid}}, 5, "", ""},
        AclCase{"the_user_itself", {{Spec::user, 7, static_cast<uint32_t>(::geteuid())}}, 7, "", ""},
        AclCase{"no_named_entry", {}, 7, "", ""}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
