// Whether another user can move or replace a path through the folders above it: every folder and
// link a lookup passes through, links followed, judged by owner and by who may write to it.
#include "sys/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "support/case_name.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 65534;

// What stands in the scratch directory `t` before the look, and the path looked at (below `t`,
// or relative to `t` as the working directory when `relative`).
struct AboveCase {
    std::string name;
    std::function<void(const fs::path& t)> make;
    std::string path;
    bool relative = false;
    std::string why;  // empty: nobody else can change it; else the error, "<t>" standing for `t`
    bool needs_root = false;
};
void PrintTo(const AboveCase& c, std::ostream* os) { *os << c.name; }

void dir(const fs::path& p, mode_t mode, uid_t owner = ::geteuid()) {
    fs::create_directories(p);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0);
}
void link(const fs::path& to, const fs::path& at, uid_t owner = ::geteuid()) {
    fs::create_symlink(to, at);
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
}

// The working directory for the scope, the old one back after it.
class InDir {
public:
    explicit InDir(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
    ~InDir() {
        std::error_code ec;
        fs::current_path(old_, ec);
    }

private:
    fs::path old_;
};

class NobodyElseAbove : public ::testing::TestWithParam<AboveCase> {};

TEST_P(NobodyElseAbove, JudgesEveryFolderAndLinkOnTheWay) {
    const AboveCase& c = GetParam();
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "another user's folders need root";
    test::TempDir scratch;
    const fs::path& t = scratch.path();
    c.make(t);
    std::optional<InDir> cwd;
    if (c.relative) cwd.emplace(t);
    const Status s = nobody_else_above(c.relative ? fs::path(c.path) : t / c.path);
    if (c.why.empty()) {
        EXPECT_TRUE(s) << s.error();
        return;
    }
    ASSERT_FALSE(s);
    std::string why = c.why;
    for (size_t at; (at = why.find("<t>")) != std::string::npos;) why.replace(at, 3, t.string());
    EXPECT_EQ(s.error(), why);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NobodyElseAbove,
    ::testing::Values(
        AboveCase{"closed_folders", [](const fs::path& t) { dir(t / "a/qel", 0700); }, "a/qel", false, ""},
        AboveCase{"a_folder_others_can_write",
                  [](const fs::path& t) { dir(t / "open", 0777); dir(t / "open/qel", 0700); }, "open/qel", false,
                  "its folder <t>/open can be written by other users (mode 0777)"},
        AboveCase{"a_folder_its_group_can_write",
                  [](const fs::path& t) { dir(t / "team", 02775); dir(t / "team/qel", 0700); }, "team/qel", false,
                  "its folder <t>/team can be written by other users (mode 2775)"},
        AboveCase{"a_shared_folder_holding_ours",
                  [](const fs::path& t) { dir(t / "shared", 01777); dir(t / "shared/mine/qel", 0700); },
                  "shared/mine/qel", false, ""},
        AboveCase{"the_home_itself_is_not_judged", [](const fs::path& t) { dir(t / "qel", 0777); }, "qel", false, ""},
        AboveCase{"our_link_into_a_folder_others_can_write",
                  [](const fs::path& t) {
                      dir(t / "open", 0777);
                      dir(t / "open/qel", 0700);
                      link(t / "open", t / "way");
                  },
                  "way/qel", false, "its folder <t>/open can be written by other users (mode 0777)"},
        AboveCase{"our_relative_link_at_the_end_into_an_open_folder",
                  [](const fs::path& t) {
                      dir(t / "open", 0777);
                      dir(t / "open/qel", 0700);
                      link("open/qel", t / "home");
                  },
                  "home", false, "its folder <t>/open can be written by other users (mode 0777)"},
        AboveCase{"a_relative_path_from_a_closed_folder", [](const fs::path& t) { dir(t / "a/qel", 0700); }, "a/qel",
                  true, ""},
        AboveCase{"a_relative_path_out_of_an_open_folder",
                  [](const fs::path& t) { dir(t / "open", 0777); dir(t / "open/qel", 0700); }, "open/qel", true,
                  "its folder <t>/open can be written by other users (mode 0777)"},
        AboveCase{"another_users_folder",
                  [](const fs::path& t) { dir(t / "theirs", 0755, kOtherUid); dir(t / "theirs/qel", 0700); },
                  "theirs/qel", false, "its folder <t>/theirs belongs to user 65534", true},
        AboveCase{"another_users_entry_in_a_shared_folder",
                  [](const fs::path& t) {
                      dir(t / "shared", 01777);
                      dir(t / "shared/theirs", 0755, kOtherUid);
                      dir(t / "shared/theirs/qel", 0700);
                  },
                  "shared/theirs/qel", false, "its folder <t>/shared/theirs belongs to user 65534", true},
        AboveCase{"another_users_link_on_the_way",
                  [](const fs::path& t) {
                      dir(t / "shared", 01777);
                      dir(t / "mine/qel", 0700);
                      link(t / "mine", t / "shared/way", kOtherUid);
                  },
                  "shared/way/qel", false,
                  "its path goes through <t>/shared/way, a symbolic link that belongs to user 65534", true}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
