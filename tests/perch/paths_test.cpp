
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "perch/paths.h"
#include "support/case_name.h"
#include "support/fork_helpers.h"
#include "support/support.h"
#include "sys/atomic_file.h"
#include "sys/fatal.h"
#include "sys/sqlite.h"
#include "sys/time.h"
#include "tracked/error.h"

namespace vyk {
namespace {

using test::HomeTest;
using test::ScopedEnv;

class Vykery : public HomeTest {};

TEST_F(Vykery, QelHomeIsTakenAsGivenAndCreated) {
    const fs::path want = tmp() / "not" / "yet";
    ScopedEnv e("QEL_HOME", want.string());
    EXPECT_EQ(test::as_text(qel_home()), want);
    EXPECT_TRUE(fs::is_directory(want));
}

TEST_F(Vykery, HomeChainSkipsEmptyAndRelativeValues) {
    ScopedEnv q("QEL_HOME", "");
    {
        ScopedEnv l("LOCALAPPDATA", (tmp() / "lad").string());
        EXPECT_EQ(test::as_text(qel_home()), tmp() / "lad" / "qel");
    }
    ScopedEnv l("LOCALAPPDATA", "");
    ScopedEnv u("USERPROFILE", "");  // never part of the chain, empty or not
    {
        ScopedEnv x("XDG_DATA_HOME", "relative/data");
        EXPECT_EQ(test::as_text(qel_home()), user_home() / ".local" / "share" / "qel");
    }
    {
        ScopedEnv x("XDG_DATA_HOME", (tmp() / "xdg").string());
        EXPECT_EQ(test::as_text(qel_home()), tmp() / "xdg" / "qel");
    }
    ScopedEnv h("HOME", "");
    // Falls back to the password file's home; it is absolute, never cwd-relative.
    EXPECT_TRUE(platform_default().is_absolute());
}

TEST_F(Vykery, FoldersAndFilesLieWhereExpected) {
    EXPECT_EQ(test::as_text(bin_dir()), home() / "bin");
    EXPECT_TRUE(fs::is_directory(home() / "bin"));
    EXPECT_EQ(test::as_text(tracked_root()), home() / "psyches" / "tracked");
    EXPECT_EQ(seed_path(), tracked_root() / "seed");
    EXPECT_EQ(agent_worktree_path("quarn"), tracked_root() / "agents" / "quarn");
    EXPECT_EQ(project_worktree_path("claude_skill_vyk"), tracked_root() / "projects" / "claude_skill_vyk");
    EXPECT_FALSE(fs::exists(seed_path()));
    EXPECT_FALSE(fs::exists(tracked_root() / "agents"));
    EXPECT_FALSE(fs::exists(tracked_root() / "projects"));
    EXPECT_EQ(test::as_text(echo_input_path(1713600000)), home() / "psyches" / "tracked" / "echo-input-1713600000.jsonl");
    EXPECT_EQ(test::as_text(last_commune_epoch_path("quarn")), home() / "vykery" / "quarn" / ".last-commune-epoch");
    EXPECT_FALSE(fs::exists(perch_dir("quarn")));
    EXPECT_EQ(agent_branch("quarn"), "a-quarn");
    EXPECT_EQ(project_branch("claude_skill_vyk"), "p-claude_skill_vyk");
    EXPECT_EQ(test::as_text(last_seen_version_path()), home() / "last-seen-version.json");
}

// The look at the home is kept for the process: a home removed since is looked at again, and made
// again, by the next accessor that finds it missing.
TEST_F(Vykery, AHomeRemovedSinceItsLookIsMadeAgain) {
    EXPECT_EQ(test::as_text(vykery_dir()), home() / "vykery");
    fs::remove_all(home());
    EXPECT_EQ(test::as_text(vykery_dir()), home() / "vykery");
    EXPECT_TRUE(fs::is_directory(home() / "vykery"));
    struct stat st {};
    ASSERT_EQ(::stat(home().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Once judged, the home is the directory the look found, whatever stands at its path later: what
// is written through the accessors, a database and its side files among them, lands there, and a
// look made again says the path no longer holds.
TEST_F(Vykery, AHomeMovedAsideAfterItsLookIsStillTheOneUsed) {
    const fs::path db = vykery_dir() / "spool.db";
    ASSERT_TRUE(atomic_write_string(vykery_dir() / "before.txt", "before"));
    EXPECT_FALSE(recheck_home());
    const fs::path aside = tmp() / "aside";
    fs::rename(home(), aside);
    fs::create_directories(home() / "vykery");  // another directory, of ours, at the home's path
    ::chmod(home().c_str(), 0700);
    ASSERT_TRUE(atomic_write_string(vykery_dir() / "after.txt", "after"));
    {
        auto conn = sql::Db::open(db);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->exec("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('after')"));
        EXPECT_TRUE(fs::exists(aside / "vykery" / "spool.db-wal"));
        EXPECT_TRUE(fs::exists(aside / "vykery" / "spool.db-shm"));
    }
    EXPECT_EQ(test::as_text(vykery_dir()), home() / "vykery");  // shown by its path all the same
    EXPECT_EQ(test::read_file(aside / "vykery" / "after.txt"), "after");
    EXPECT_TRUE(fs::exists(aside / "vykery" / "spool.db"));
    EXPECT_TRUE(fs::is_empty(home() / "vykery")) << "written where the home's path leads now";
    const auto refused = recheck_home();
    ASSERT_TRUE(refused);
    EXPECT_EQ(std::string(refused->what()),
              "Refusing QEL_HOME: " + home().string() + ": it was moved or replaced while this process used it");
    fs::remove_all(home());
    EXPECT_EQ(std::string(recheck_home()->what()),
              "Refusing QEL_HOME: " + home().string() + ": it was moved or removed while this process used it");
}

// Where the home's directory cannot be kept open (no /proc, or no descriptor to spare), its files
// are reached by its path: the look made again is then all that holds the process to the directory
// it judged, and it is made all the same.
TEST_F(Vykery, AHomeReachedByItsPathIsLookedAtAgainAllTheSame) {
    const pid_t child = test::fork_child([&] {
        const struct rlimit few {10, 10};  // below the anchor's lowest descriptor
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 3;
        if (vykery_dir() != home() / "vykery") return 4;  // by its path: nothing kept open
        if (recheck_home()) return 5;
        fs::rename(home(), tmp() / "aside");
        fs::create_directories(home());
        ::chmod(home().c_str(), 0700);
        const auto refused = recheck_home();
        return refused && std::string_view(refused->what()).ends_with(": it was moved or replaced while this process used it")
                   ? 0
                   : 6;
    });
    EXPECT_EQ(test::wait_child(child), 0);
}

// A shared home of ours (sticky) can take entries from others at its top whenever they like: one
// put there after the look refuses the home at the next lookup.
TEST_F(Vykery, AnEntryAnotherUserPutsIntoASharedHomeLaterRefusesItThen) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's entry needs root";
    fs::create_directories(home() / "vykery");
    ASSERT_EQ(::chmod(home().c_str(), 01777), 0);
    // Its last change a clock tick behind, the look at it is kept, and held to its stat.
    struct stat st {};
    ASSERT_EQ(::stat(home().c_str(), &st), 0);
    ASSERT_TRUE(test::wait_for([&] {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
    }));
    EXPECT_EQ(test::as_text(vykery_dir()), home() / "vykery");
    test::write_file(home() / "theirs", "");
    ASSERT_EQ(::chown((home() / "theirs").c_str(), 65534, 65534), 0);
    try {
        (void)vykery_dir();
        ADD_FAILURE() << "the home was used";
    } catch (const FatalStop& e) {
        EXPECT_EQ(std::string(e.what()), "Refusing QEL_HOME: " + home().string() + ": it holds theirs, which belongs to user 65534");
    }
}

TEST_F(Vykery, UnsafeIdsNeverBecomePaths) {
    for (const char* id : {"", ".", "..", "a/b", "/etc"}) EXPECT_THROW(perch_dir(id), FatalStop) << id;
    EXPECT_THROW(perch_dir(std::string_view("a\0b", 3)), FatalStop);
    EXPECT_THROW(agent_worktree_path(".."), FatalStop);
}

TEST_F(Vykery, CommuneCursorHoldsTheBareNumber) {
    fs::create_directories(perch_dir("testagent"));
    write_last_commune_epoch("testagent", 1713600000);
    EXPECT_EQ(test::read_file(last_commune_epoch_path("testagent")), "1713600000");
    EXPECT_EQ(read_last_commune_epoch("testagent"), 1713600000);
    EXPECT_EQ(read_last_commune_epoch("nobody"), std::nullopt);
    for (const char* bad : {"", "12x", "abc", " 12"}) {
        test::write_file(last_commune_epoch_path("testagent"), bad);
        EXPECT_EQ(read_last_commune_epoch("testagent"), std::nullopt) << bad;
    }
}

TEST_F(Vykery, AtomicWriteReplacesAndLeavesNoTemporary) {
    const fs::path f = tmp() / "cursor";
    ASSERT_TRUE(atomic_write_string(f, "123"));
    ASSERT_TRUE(atomic_write_string(f, "456"));
    EXPECT_EQ(test::read_file(f), "456");
    int entries = 0;
    for (auto& e : fs::directory_iterator(tmp())) entries += e.path().filename() != "user";
    EXPECT_EQ(entries, 1);
}

TEST_F(Vykery, AtomicWriteFailureKeepsTargetAndLeavesNoTemporary) {
    const fs::path f = tmp() / "missing-dir" / "x";
    auto r = atomic_write_string(f, "text");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("missing-dir"), std::string::npos);
}

// Two unreadable versions of one file set aside within the same second both survive.
TEST_F(Vykery, SetAsideNeverReplacesAnEarlierCorruptCopy) {
    const fs::path f = tmp() / "pulse.json";
    test::write_file(f, "first");
    auto a = set_aside_corrupt(f);
    test::write_file(f, "second");
    auto b = set_aside_corrupt(f);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(test::read_file(*a), "first");
    EXPECT_EQ(test::read_file(*b), "second");
    EXPECT_FALSE(fs::exists(f));
    EXPECT_FALSE(set_aside_corrupt(f)) << "nothing to move";
}

TEST_F(Vykery, ConcurrentAtomicWritersNeverMixTexts) {
    const fs::path f = tmp() / "shared";
    const std::string a(200000, 'a'), b(200000, 'b');
    std::thread t1([&] { for (int i = 0; i < 50; ++i) ASSERT_TRUE(atomic_write_string(f, a)); });
    std::thread t2([&] { for (int i = 0; i < 50; ++i) ASSERT_TRUE(atomic_write_string(f, b)); });
    t1.join();
    t2.join();
    const std::string got = test::read_file(f);
    EXPECT_TRUE(got == a || got == b);
}

struct PathCase {
    const char* in;
    const char* forward;
    const char* encoded;
};
void PrintTo(const PathCase& c, std::ostream* os) { test::print_case_text(c.in, os); }

class PathTexts : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathTexts, ForwardSlashAndProjectEncoding) {
    EXPECT_EQ(to_forward_slash(GetParam().in), GetParam().forward);
    EXPECT_EQ(encode_project_path(GetParam().in), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PathTexts,
    ::testing::Values(PathCase{"\\\\?\\C:\\work\\x", "C:/work/x", "----C--work-x"},
                      PathCase{"C:\\work\\claude_skill_vyk", "C:/work/claude_skill_vyk", "C--work-claude-skill-vyk"},
                      PathCase{"C:\\work\\.claude\\tessaform\\psyches\\tracked",
                               "C:/work/.claude/tessaform/psyches/tracked",
                               "C--work--claude-tessaform-psyches-tracked"},
                      PathCase{"/home/user/.claude/quarn.md", "/home/user/.claude/quarn.md",
                               "-home-user--claude-quarn-md"},
                      PathCase{"/home/u/my_proj", "/home/u/my_proj", "-home-u-my-proj"},
                      PathCase{"/tmp/\xc3\xa9t\xc3\xa9", "/tmp/\xc3\xa9t\xc3\xa9", "-tmp--t-"}));

TEST_F(Vykery, ProfileAndProjectsRoot) {
    EXPECT_EQ(user_profile_dir(), user_home());
    {
        ScopedEnv u("USERPROFILE", (tmp() / "prof").string());
        EXPECT_EQ(user_profile_dir(), tmp() / "prof");
        EXPECT_EQ(claude_projects_root(), tmp() / "prof" / ".claude" / "projects");
    }
    ScopedEnv u("USERPROFILE", "");
    EXPECT_EQ(user_profile_dir(), user_home());
    ScopedEnv c("CLAUDE_CONFIG_DIR", (tmp() / "cfg").string());
    EXPECT_EQ(claude_projects_root(), tmp() / "cfg" / "projects");
}

TEST(VykeryTime, FallbackSessionIdNamesTimeAndPid) {
    const std::string id = fallback_session_id();
    const auto dash = id.find('-');
    ASSERT_NE(dash, std::string::npos);
    EXPECT_NEAR(std::stoll(id.substr(0, dash)), now_epoch_secs(), 2);
    EXPECT_EQ(id.substr(dash + 1), std::to_string(::getpid()));
}

}  // namespace
}  // namespace vyk
