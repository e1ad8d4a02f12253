// Whether another user can move or replace a path through the folders above it: every folder and
// link a lookup passes through, links followed, judged by owner and by who may write to it; a walk
// that makes what is missing makes nothing past a folder so judged unsafe, nor through a link
// whose target is missing; a /proc link whose text leads elsewhere than the kernel's lookup is
// refused. Closing a directory that holds another user's entry leaves every mode as it was.
#include "sys/dirs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/case_name.h"
#include "support/support.h"
#include "sys/fd.h"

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

void dir(const fs::path& p, mode_t mode, uid_t owner = ::geteuid(), gid_t group = static_cast<gid_t>(-1)) {
    fs::create_directories(p);
    ASSERT_EQ(::lchown(p.c_str(), owner, group == static_cast<gid_t>(-1) ? owner : group), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// A group id that /etc/group does not list: whoever may be in it, nobody can tell.
constexpr gid_t kUnlistedGid = 3999999;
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
        AboveCase{"a_folder_a_group_nobody_lists_can_write",
                  [](const fs::path& t) { dir(t / "team", 02775, ::geteuid(), kUnlistedGid); dir(t / "team/qel", 0700); },
                  "team/qel", false,
                  "its folder <t>/team can be written by other users (mode 2775: its group 3999999 is not in /etc/group)",
                  true},
        AboveCase{"a_folder_others_and_its_group_can_write",
                  [](const fs::path& t) { dir(t / "open", 0777, ::geteuid(), kUnlistedGid); dir(t / "open/qel", 0700); },
                  "open/qel", false, "its folder <t>/open can be written by other users (mode 0777)", true},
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

// A path walked with `MakeMissing::yes`: what is missing is made (folders above 0755, the end
// 0700, less the umask) unless the way is refused or blocked, and then nothing is.
struct WalkCase {
    std::string name;
    std::function<void(const fs::path& t)> make;
    std::string path;
    std::string refused;                // the refusal and its advice ("<t>" for the scratch), or none
    int unreachable = 0;                // else the errno of an unreachable path, or 0: the end is made
    std::vector<std::string> not_made;  // paths below `t` that must not exist after
    bool needs_root = false;
};
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class WalkMakingMissing : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkMakingMissing, MakesOnlyWhereNobodyElseCanChangeTheWay) {
    const WalkCase& c = GetParam();
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "another user's folders need root";
    test::TempDir scratch;
    const fs::path& t = scratch.path();
    c.make(t);
    const mode_t mask = ::umask(022);
    auto walked = walk_path(t / c.path, MakeMissing::yes);
    ::umask(mask);
    for (const std::string& p : c.not_made) EXPECT_FALSE(fs::exists(fs::symlink_status(t / p))) << p;
    if (!c.refused.empty() || c.unreachable) {
        ASSERT_FALSE(walked);
        std::string why = c.refused;
        for (size_t at; (at = why.find("<t>")) != std::string::npos;) why.replace(at, 3, t.string());
        EXPECT_EQ(walked.error().kind, c.refused.empty() ? PathFault::Kind::unreachable : PathFault::Kind::refused);
        const PathFault& f = walked.error();
        EXPECT_EQ(f.why + (f.advice.empty() ? "" : " -- " + f.advice), why);
        EXPECT_EQ(f.err, c.unreachable);
        return;
    }
    ASSERT_TRUE(walked) << walked.error().why << walked.error().err;
    EXPECT_TRUE(walked->made);
    EXPECT_TRUE(S_ISDIR(walked->st.st_mode));
    struct stat st {};
    ASSERT_EQ(::stat((t / c.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_ino, walked->st.st_ino);
    ASSERT_EQ(::stat((t / c.path).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WalkMakingMissing,
    ::testing::Values(
        WalkCase{"missing_folders_and_the_end", [](const fs::path&) {}, "a/b/qel", "", 0, {}},
        WalkCase{"through_a_link_of_ours", [](const fs::path& t) { dir(t / "real", 0700); link(t / "real", t / "way"); },
                 "way/a/qel", "", 0, {}},
        WalkCase{"in_a_folder_others_can_write", [](const fs::path& t) { dir(t / "open", 0777); }, "open/a/qel",
                 "its folder <t>/open can be written by other users (mode 0777) -- chmod o-w <t>/open", 0, {"open/a"}},
        WalkCase{"through_a_dangling_link", [](const fs::path& t) { link(t / "missing", t / "way"); }, "way/qel", "",
                 EEXIST, {"missing"}},
        WalkCase{"in_another_users_folder",
                 [](const fs::path& t) { dir(t / "theirs", 0755, kOtherUid); },
                 "theirs/.local/share/qel", "its folder <t>/theirs belongs to user 65534", 0, {"theirs/.local"}, true},
        WalkCase{"through_dot_dot_into_another_users_folder",
                 [](const fs::path& t) { dir(t / "mine", 0700); dir(t / "theirs", 0755, kOtherUid); },
                 "mine/../theirs/made/qel", "its folder <t>/theirs belongs to user 65534", 0, {"theirs/made"}, true}),
    test::CaseName{});

// The refusal names its folder and says how to close it; the walk's advice is only for a folder of
// ours.
TEST(WalkPath, AdvisesAChmodOnlyForAFolderOfOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folders need root";
    test::TempDir scratch;
    const fs::path& t = scratch.path();
    dir(t / "shared", 01777);
    dir(t / "shared/theirs-open", 0777, kOtherUid);
    auto walked = walk_path(t / "shared/theirs-open/qel", MakeMissing::no);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().why, "its folder " + (t / "shared/theirs-open").string() + " belongs to user 65534");
    EXPECT_EQ(walked.error().advice, "");
}

// A /proc link names its target by a text: the fd of a removed folder reads "<path> (deleted)",
// and a folder of that name made since is not where the link leads.
TEST(WalkPath, RefusesAProcLinkWhoseTextLeadsElsewhere) {
    test::TempDir scratch;
    const fs::path& t = scratch.path();
    fs::create_directories(t / "gone");
    const int held = ::open((t / "gone").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const Fd keep(held);
    fs::remove(t / "gone");
    fs::create_directories(t / "gone (deleted)");
    const fs::path via = fs::path("/proc/self/fd") / std::to_string(held);
    ASSERT_EQ(fs::read_symlink(via), t / "gone (deleted)");
    auto walked = walk_path(via / "qel", MakeMissing::yes);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().why, fmt::format("its path goes through /proc/{}/fd/{}, which does not lead where its text says",
                                              ::getpid(), held));
    EXPECT_FALSE(fs::exists(t / "gone (deleted)" / "qel"));
    // The same link to a folder that is where its text says is followed.
    const int live = ::open((t / "gone (deleted)").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const Fd keep_live(live);
    EXPECT_TRUE(walk_path(fs::path("/proc/self/fd") / std::to_string(live) / "qel", MakeMissing::yes));
}

// Everything below `d`, and `d`: each path with its mode.
std::map<std::string, mode_t> modes_below(const fs::path& d) {
    std::map<std::string, mode_t> out;
    out[d.string()] = static_cast<mode_t>(fs::status(d).permissions());
    for (const auto& e : fs::recursive_directory_iterator(d))
        out[e.path().string()] = static_cast<mode_t>(fs::symlink_status(e.path()).permissions());
    return out;
}

// Another user's entry deep in a directory open to all: nothing is closed, every folder and file
// before it in the walk opened again as it was.
TEST(CloseToOthers, AnotherUsersEntryLeavesEveryModeAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's entry needs root";
    test::TempDir scratch;
    const fs::path d = scratch.path() / "home";
    for (int i = 0; i < 20; ++i) {
        dir(d / fmt::format("p{}", i), 0777);
        test::write_file(d / fmt::format("p{}/f", i), "");
        ::chmod((d / fmt::format("p{}/f", i)).c_str(), 0666);
    }
    test::write_file(d / "p7/theirs", "");
    ASSERT_EQ(::chown((d / "p7/theirs").c_str(), kOtherUid, kOtherUid), 0);
    ::chmod(d.c_str(), 0777);
    const auto before = modes_below(d);
    const Fd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    const DirClosing closing = close_to_others(fd.get(), st);
    EXPECT_EQ(closing.kind, DirClosing::Kind::unsafe);
    EXPECT_EQ(closing.why, "it holds p7/theirs, which belongs to user 65534");
    EXPECT_EQ(closing.foreign_entry, "p7/theirs");
    EXPECT_EQ(modes_below(d), before);
}

// Write without search lets nobody change a folder: a home 0733 is frozen to 0711, and closed.
TEST(CloseToOthers, ClosesEveryFolderAndFileAndTheTopLast) {
    test::TempDir scratch;
    const fs::path d = scratch.path() / "home";
    dir(d / "a/b", 0777);
    dir(d / "a", 0707);
    test::write_file(d / "a/b/f", "");
    ::chmod((d / "a/b/f").c_str(), 0644);
    ::chmod(d.c_str(), 02733);
    const Fd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    const DirClosing closing = close_to_others(fd.get(), st);
    EXPECT_EQ(closing.kind, DirClosing::Kind::closed) << closing.why;
    const auto after = modes_below(d);
    EXPECT_EQ(after.at(d.string()), 02700u);
    EXPECT_EQ(after.at((d / "a").string()), 0700u);
    EXPECT_EQ(after.at((d / "a/b").string()), 0700u);
    EXPECT_EQ(after.at((d / "a/b/f").string()), 0600u);
}

}  // namespace
}  // namespace vyk
