// Only a home of the user's own is used. A home another user made (open or closed), a home path
// that leads to another user's folder, a symbolic link another user made, and a home of ours into
// which another user put its own "vykery/" with a spool: every command is refused in one line and
// exits 1 (a hook exits 0 and prints nothing; doctor shows a failed home row), and nothing there
// is read or written: no row of theirs is printed, no secret of ours lands where they can read
// it, and what they planted stays as it was. A home of ours, closed or left open by an older
// build, works as before. Another user is uid 65534 in a forked child (root only).

#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "messaging/spool.h"
#include "support/case_name.h"
#include "support/fork_helpers.h"
#include "support/git_helpers.h"
#include "support/other_user.h"
#include "support/process_helpers.h"
#include "support/shared_scratch.h"
#include "support/support.h"
#include "sys/dirs.h"
#include "sys/fd.h"
#include "sys/spawn.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// Whose home it is, and what stands there before the command runs.
enum class PlantedHome {
    their_open_home,        // made by them, 0777, holding their vykery/quarn/spool.db
    their_closed_home,      // the same, 0700
    link_to_their_folder,   // our link to a folder of theirs holding the same
    their_link_to_ours,     // their link to a folder of ours, empty
    ours_holding_theirs,    // ours, 0777, holding their vykery/ with the same spool
    ours_holding_their_perch,  // ours, 0777, with our vykery/ 0777 holding their quarn/ and spool
    shared_home_holding_their_perch,  // ours, 1777 (a shared folder), the same in our vykery/ 0777
    in_their_open_folder,      // ours, 0700, in a folder of theirs open to all: they could swap it
    in_a_folder_all_can_write, // ours, 0700, in a folder of ours open to all (not sticky): the same
    through_their_link,        // ours, 0700, reached through a link of theirs in the shared folder
};

const char* const kForgedRow = "a forged row";

// Everything below `dir`, not through links, and `dir` itself: each path with its mode and owner,
// and a regular file's size and a hash of its bytes.
std::map<std::string, std::string> home_state_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    std::vector<fs::path> all{dir};
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) all.push_back(it->path());
    for (const fs::path& p : all) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        std::string seen = fmt::format("{:o} {}", st.st_mode, st.st_uid);
        if (S_ISREG(st.st_mode)) {
            const std::string bytes = test::read_file(p);
            seen += fmt::format(" {} bytes, hash {:x}", bytes.size(), std::hash<std::string>{}(bytes));
        }
        out[p.string()] = std::move(seen);
    }
    return out;
}

// The files below `dir` whose bytes hold `text` and that another user can read; nullopt when the
// child could not be that user.
std::optional<std::vector<std::string>> files_another_user_reads_with(const fs::path& dir, const std::string& text) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) files.push_back(it->path());
    return test::opened_by_another_user(files, text);
}

struct RefusedHomeCase {
    std::string name;
    PlantedHome planted;
    std::vector<std::string> args;
    std::string input;
    enum class Says { line, silent, doctor_row } says;
};
void PrintTo(const RefusedHomeCase& c, std::ostream* os) { *os << c.name; }

class HomeOwnerTest : public test::SharedScratch {
protected:
    fs::path project() const { return tmp() / "proj"; }
    RunOutcome vyk(const std::vector<std::string>& args, const std::string& input, const fs::path& qel_home) const {
        if (!fs::exists(project() / ".git")) test::make_repo(project());
        return vyk_in(project(), args, input, qel_home);
    }
    // Their spool for quarn in `home`, as their own vyk would leave it (with the marker that says
    // it holds rows), open to all: made by them, in a child of theirs.
    static bool plant_spool(const fs::path& home, const fs::path& their_scratch) {
        test::OtherUser them([&](int, int) {
            // Their own home, for the marker the spool writes as a side effect.
            ::setenv("QEL_HOME", their_scratch.c_str(), 1);
            const fs::path quarn = home / "vykery" / "quarn";
            if (auto made = make_dirs(quarn, 0777, 0777); !made) return 1;
            if (!spool_message("quarn", "alice", kForgedRow, home / "vykery")) return 2;
            test::write_file(quarn / ".has-messages", "");
            for (const fs::path& p : {home / "vykery", quarn}) ::chmod(p.c_str(), 0777);
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(quarn, ec))
                if (e.is_regular_file(ec)) ::chmod(e.path().c_str(), 0666);
            return 0;
        });
        return them.wait() == 0;
    }
    // A folder of theirs, made by them with `mode`.
    static bool their_folder(const fs::path& dir, mode_t mode) {
        test::OtherUser them([&](int, int) { return ::mkdir(dir.c_str(), mode) == 0 && ::chmod(dir.c_str(), mode) == 0 ? 0 : 1; });
        return them.wait() == 0;
    }
    // Sets up `how`; the QEL_HOME it gives, the folder whose state must not change, and why the
    // home is refused.
    struct Stage {
        fs::path qel_home, watched;
        std::string why, advice;  // advice: what doctor adds; none when the line says what to do
    };
    Stage stage(PlantedHome how) const {
        const std::string yours = "set QEL_HOME to a directory of your own";
        const fs::path scratch = shared() / "their-own";
        EXPECT_TRUE(their_folder(scratch, 0700));
        switch (how) {
        case PlantedHome::their_open_home:
        case PlantedHome::their_closed_home: {
            const fs::path h = shared() / "qel";
            EXPECT_TRUE(their_folder(h, how == PlantedHome::their_open_home ? 0777 : 0700));
            EXPECT_TRUE(plant_spool(h, scratch));
            return {h, h, "it belongs to user 65534 -- " + yours, ""};
        }
        case PlantedHome::link_to_their_folder: {
            const fs::path theirs = shared() / "theirs";
            EXPECT_TRUE(their_folder(theirs, 0777));
            EXPECT_TRUE(plant_spool(theirs, scratch));
            fs::create_symlink(theirs, tmp() / "qel-link");
            return {tmp() / "qel-link", theirs, "it belongs to user 65534 -- " + yours, ""};
        }
        case PlantedHome::their_link_to_ours: {
            const fs::path ours = tmp() / "root-folder";
            fs::create_directories(ours);
            ::chmod(ours.c_str(), 0700);
            const fs::path link = shared() / "qel";
            test::OtherUser them([&](int, int) { return ::symlink(ours.c_str(), link.c_str()) == 0 ? 0 : 1; });
            EXPECT_EQ(them.wait(), 0);
            return {link, ours, "it is a symbolic link that belongs to user 65534 -- " + yours, ""};
        }
        case PlantedHome::ours_holding_theirs: {
            const fs::path h = home();
            fs::create_directories(h);
            ::chmod(h.c_str(), 0777);
            EXPECT_TRUE(plant_spool(h, scratch));
            return {h, h, "it holds vykery, which belongs to user 65534", "remove vykery from it, or " + yours};
        }
        case PlantedHome::ours_holding_their_perch: {
            // As an older build left it: the home and its vykery folder open to all.
            const fs::path h = home();
            fs::create_directories(h / "vykery");
            for (const fs::path& p : {h, h / "vykery"}) ::chmod(p.c_str(), 0777);
            EXPECT_TRUE(plant_spool(h, scratch));
            return {h, h, "it holds vykery/quarn, which belongs to user 65534",
                    "remove vykery/quarn from it, or " + yours};
        }
        case PlantedHome::shared_home_holding_their_perch: {
            // Our own folders in it are looked into, though the rest of it is not ours to close.
            const fs::path h = home();
            fs::create_directories(h / "vykery");
            ::chmod(h.c_str(), 01777);
            ::chmod((h / "vykery").c_str(), 0777);
            EXPECT_TRUE(plant_spool(h, scratch));
            return {h, h, "it holds vykery/quarn, which belongs to user 65534",
                    "remove vykery/quarn from it, or " + yours};
        }
        case PlantedHome::in_their_open_folder: {
            const fs::path theirs = shared() / "their-open";
            EXPECT_TRUE(their_folder(theirs, 0777));
            const fs::path h = theirs / "qel";
            fs::create_directories(h / "vykery");
            ::chmod(h.c_str(), 0700);
            return {h, theirs, fmt::format("its folder {} belongs to user 65534 -- {}", theirs.string(), yours), ""};
        }
        case PlantedHome::in_a_folder_all_can_write: {
            // Ours: the line says how to close it, and no other directory is needed.
            const fs::path open = tmp() / "open-to-all";
            fs::create_directories(open / "qel" / "vykery");
            ::chmod(open.c_str(), 0777);
            ::chmod((open / "qel").c_str(), 0700);
            return {open / "qel", open,
                    fmt::format("its folder {0} can be written by other users (mode 0777) -- chmod o-w {0}", open.string()),
                    ""};
        }
        case PlantedHome::through_their_link: {
            const fs::path ours = tmp() / "ours-above";
            fs::create_directories(ours / "qel" / "vykery");
            ::chmod(ours.c_str(), 0700);
            ::chmod((ours / "qel").c_str(), 0700);
            const fs::path link = shared() / "their-way";
            test::OtherUser them([&](int, int) { return ::symlink(ours.c_str(), link.c_str()) == 0 ? 0 : 1; });
            EXPECT_EQ(them.wait(), 0);
            return {link / "qel", ours,
                    fmt::format("its path goes through {}, a symbolic link that belongs to user 65534 -- {}", link.string(), yours),
                    ""};
        }
        }
        return {};
    }
};

class RefusedHome : public HomeOwnerTest, public ::testing::WithParamInterface<RefusedHomeCase> {};

TEST_P(RefusedHome, IsRefusedInOneLineAndNothingInItIsReadOrWritten) {
    if (!test::OtherUser::possible()) GTEST_SKIP() << "another user's folders need root";
    const RefusedHomeCase& c = GetParam();
    const Stage s = stage(c.planted);
    const auto before = home_state_below(s.watched);
    const RunOutcome r = vyk(c.args, c.input, s.qel_home);
    const std::string line = fmt::format("Refusing QEL_HOME: {}: {}", s.qel_home.string(), s.why);
    switch (c.says) {
    case RefusedHomeCase::Says::line:
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.std_err, line + "\n");
        EXPECT_EQ(r.std_out, "");
        break;
    case RefusedHomeCase::Says::silent:
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.std_err, "");
        EXPECT_EQ(r.std_out, "");
        break;
    case RefusedHomeCase::Says::doctor_row:
        // The home row and the plugin row, which needs no home: the later sections do not run.
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.std_err, "");
        EXPECT_EQ(r.std_out, fmt::format("[Fail] home: {}{}\n[Warn] plugin: not installed as a plugin\n", line,
                                         s.advice.empty() ? "" : " -- " + s.advice));
        break;
    }
    EXPECT_EQ((r.std_out + r.std_err).find(kForgedRow), std::string::npos) << r.std_out << r.std_err;
    EXPECT_EQ(home_state_below(s.watched), before);
    const auto readers = files_another_user_reads_with(tmp(), "secret");
    ASSERT_TRUE(readers) << "could not run as user " << test::kOtherUid;
    EXPECT_EQ(*readers, std::vector<std::string>{});
}

std::vector<RefusedHomeCase> refused_home_cases() {
    using Says = RefusedHomeCase::Says;
    const std::string prompt = R"({"session_id":"s-1","hook_event_name":"UserPromptSubmit","prompt":"hi"})" "\n";
    const std::vector<RefusedHomeCase> commands{
        {"setup", {}, {"setup", "quarn"}, "", Says::line},
        {"send", {}, {"send", "quarn", "alice"}, "secret", Says::line},
        {"poll_once", {}, {"poll", "quarn", "--once"}, "", Says::line},
        {"new_alarm", {}, {"new-alarm", "quarn", "+1h", "secret"}, "", Says::line},
        {"list", {}, {"list", "--all"}, "", Says::line},
        {"hook_prompt", {}, {"hook-prompt"}, prompt, Says::silent},
        {"doctor", {}, {"doctor"}, "", Says::doctor_row}};
    const std::vector<std::pair<const char*, PlantedHome>> homes{{"their_open_home", PlantedHome::their_open_home},
                                                             {"their_closed_home", PlantedHome::their_closed_home},
                                                             {"link_to_their_folder", PlantedHome::link_to_their_folder},
                                                             {"their_link_to_ours", PlantedHome::their_link_to_ours},
                                                             {"ours_holding_theirs", PlantedHome::ours_holding_theirs},
                                                             {"ours_holding_their_perch", PlantedHome::ours_holding_their_perch},
                                                             {"shared_home_holding_their_perch", PlantedHome::shared_home_holding_their_perch},
                                                             {"in_their_open_folder", PlantedHome::in_their_open_folder},
                                                             {"in_a_folder_all_can_write", PlantedHome::in_a_folder_all_can_write},
                                                             {"through_their_link", PlantedHome::through_their_link}};
    return test::each_under(homes, commands, [](RefusedHomeCase& c, PlantedHome planted) { c.planted = planted; });
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedHome, ::testing::ValuesIn(refused_home_cases()), test::CaseName{});

// A QEL_HOME that another user's folder lies on the way to, by a path that does not show it: back
// out of a folder of ours with "..", or through their process's working directory
// (/proc/<pid>/cwd). It is refused before anything is made: their folder stays empty, so no folder
// of root's is left there to lock them out of it.
enum class WayIn { dot_dot, their_working_directory };
struct WayInCase {
    const char* name;
    WayIn way;
};
void PrintTo(const WayInCase& c, std::ostream* os) { *os << c.name; }

class ThroughAnotherUsersFolder : public HomeOwnerTest, public ::testing::WithParamInterface<WayInCase> {};

TEST_P(ThroughAnotherUsersFolder, IsRefusedWithNothingMadeInIt) {
    if (!test::OtherUser::possible()) GTEST_SKIP() << "another user's folders need root";
    const fs::path theirs = shared() / "theirs";
    ASSERT_TRUE(their_folder(theirs, 0755));
    fs::create_directories(tmp() / "mine");
    // Their process, standing in their folder until told to go.
    test::OtherUser them([&](int in, int out) {
        if (::chdir(theirs.c_str()) != 0 || !test::put_u32(out, static_cast<uint32_t>(::getpid()))) return 1;
        return test::get_u32(in) ? 0 : 2;
    });
    const auto pid = them.hear();
    ASSERT_TRUE(pid);
    const fs::path qel_home = GetParam().way == WayIn::dot_dot ? tmp() / "mine/../shared/theirs/qel"
                                                               : fs::path(fmt::format("/proc/{}/cwd/qel", *pid));
    const auto before = home_state_below(theirs);
    const RunOutcome r = vyk({"list"}, "", qel_home);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.std_err.starts_with("Refusing QEL_HOME: " + qel_home.string() + ": its folder ")) << r.std_err;
    EXPECT_NE(r.std_err.find(" belongs to user 65534"), std::string::npos) << r.std_err;
    EXPECT_EQ(home_state_below(theirs), before) << "something was made in their folder";
    ASSERT_TRUE(them.tell(1));
    EXPECT_EQ(them.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThroughAnotherUsersFolder,
                         ::testing::Values(WayInCase{"dot_dot", WayIn::dot_dot},
                                           WayInCase{"their_working_directory", WayIn::their_working_directory}),
                         test::CaseName{});

// A home of ours that an older build left open to all, with its vykery/ folder, while a process
// of another user stands in that folder (its working directory): once the first command has
// closed the home, that process can put no perch of its own there, so its spool is never used.
TEST_F(HomeOwnerTest, AProcessOfAnotherUserInAnOpenFolderPlantsNothingOnceTheHomeIsClosed) {
    if (!test::OtherUser::possible()) GTEST_SKIP() << "another user's process needs root";
    // A spool for quarn holding a forged row, as their own vyk would leave it, in memory.
    const fs::path forge = tmp() / "forge";
    ASSERT_TRUE(spool_message("quarn", "alice", kForgedRow, forge));
    const std::string forged = test::read_file(forge / "quarn" / "spool.db");
    ASSERT_FALSE(fs::exists(forge / "quarn" / "spool.db-wal"));
    const fs::path h = home();
    fs::create_directories(h / "vykery");
    for (const fs::path& p : {h, h / "vykery"}) ::chmod(p.c_str(), 0777);
    test::OtherUser them([&](int in, int out) {
        if (::chdir((h / "vykery").c_str()) != 0 || !test::put_u32(out, 1) || !test::get_u32(in)) return 1;
        // Only through its working directory: the home itself is closed to it by now.
        if (::mkdir("quarn", 0777) != 0) return test::put_u32(out, static_cast<uint32_t>(errno)) ? 0 : 2;
        const int fd = ::open("quarn/spool.db", O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0 || !write_all(fd, forged)) return 3;
        ::close(fd);
        ::fchmodat(AT_FDCWD, "quarn/spool.db", 0666, 0);
        return test::put_u32(out, 0) ? 0 : 4;
    });
    ASSERT_EQ(them.hear(), 1u);
    EXPECT_EQ(vyk({"list", "--all"}, "", h).exit_code, 0);
    ASSERT_TRUE(them.tell(1));
    EXPECT_EQ(them.hear(), static_cast<uint32_t>(EACCES)) << "their process put a perch into our closed home";
    EXPECT_EQ(them.wait(), 0);
    EXPECT_EQ(vyk({"send", "quarn", "alice"}, "secret", h).exit_code, 0);
    const RunOutcome polled = vyk({"poll", "quarn", "--once"}, "", h);
    EXPECT_EQ(polled.std_out, "<EVENT type=\"msg\" from=\"alice\">secret</EVENT>\n") << polled.std_err;
    struct stat st {};
    ASSERT_EQ(::stat((h / "vykery").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    const auto readers = files_another_user_reads_with(tmp(), "secret");
    ASSERT_TRUE(readers) << "could not run as user " << test::kOtherUid;
    EXPECT_EQ(*readers, std::vector<std::string>{});
}

// Opens to all everything below `dir` and `dir` itself (folders 0777, files 0666), as an older
// build under a umask of 0 left a home.
void open_to_all(const fs::path& dir, mode_t dir_mode = 0777) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ::chmod(it->path().c_str(), it->is_directory(ec) ? 0777 : 0666);
    ::chmod(dir.c_str(), dir_mode);
}

// `h` as an older build left it, open to all with a spool holding "first" from alice, and their
// hard link `stolen` to that spool, made while it is open.
void open_home_with_their_link(const fs::path& h, const fs::path& stolen) {
    ASSERT_TRUE(spool_message("quarn", "alice", "first", h / "vykery"));
    open_to_all(h);
    test::OtherUser them([&](int, int) { return ::link((h / "vykery/quarn/spool.db").c_str(), stolen.c_str()) == 0 ? 0 : 1; });
    ASSERT_EQ(them.wait(), 0) << "their link to our spool";
}

// A home of ours that an older build left open to all, its spool too, to which another user made
// a hard link of their own while it was open: once the first command has closed the home, its
// files are closed with it, so their link reads nothing written there later.
TEST_F(HomeOwnerTest, AFileAnotherUserLinkedToWhileTheHomeWasOpenReadsNothingOnceItIsClosed) {
    if (!test::OtherUser::possible()) GTEST_SKIP() << "another user's link needs root";
    const fs::path h = home();
    ASSERT_NO_FATAL_FAILURE(open_home_with_their_link(h, shared() / "stolen.db"));
    EXPECT_EQ(vyk({"send", "quarn", "bob"}, "secret", h).exit_code, 0);
    const RunOutcome polled = vyk({"poll", "quarn", "--once"}, "", h);
    EXPECT_EQ(polled.std_out, "<EVENT type=\"msg\" from=\"alice\">first</EVENT>\n") << polled.std_err;
    const auto readers = files_another_user_reads_with(tmp(), "secret");
    ASSERT_TRUE(readers) << "could not run as user " << test::kOtherUid;
    EXPECT_EQ(*readers, std::vector<std::string>{});
}

// The same open home with their link to its spool, its first command killed at a chmod of its
// closing: at the n-th chmod of a folder (the home's write for others taken first, then its
// folders closed, the home last) or of a file. The killed command reports nothing as done;
// whatever it had closed, the next command finds the home still open and closes the rest, so their
// link reads nothing sent later, and every message is there. (Closed first, the home would be
// found closed and never looked into again, its files left open.)
struct KilledClosingCase {
    std::string name;
    const char* call;  // the chmod that is killed: "fchmod" (a folder, the home) or "fchmodat" (a file)
    int nth;
};
void PrintTo(const KilledClosingCase& c, std::ostream* os) { *os << c.name; }

class KilledWhileClosing : public HomeOwnerTest, public ::testing::WithParamInterface<KilledClosingCase> {};

TEST_P(KilledWhileClosing, TheNextCommandClosesTheRestAndNoMessageIsLost) {
    if (!test::OtherUser::possible()) GTEST_SKIP() << "another user's link needs root";
    if (!test::strace_can_trace()) GTEST_SKIP() << "no strace that can trace here";
    const KilledClosingCase& c = GetParam();
    const fs::path h = home();
    ASSERT_NO_FATAL_FAILURE(open_home_with_their_link(h, shared() / "stolen.db"));

    RunOptions o;
    o.stdin_bytes = "killed";
    o.timeout = std::chrono::seconds(60);
    o.set = {{"QEL_HOME", h.string()}};
    const std::string call = std::string("/^") + c.call + "$";
    const auto killed = run_process({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                     fmt::format("inject={}:signal=SIGKILL:when={}", call, c.nth), test::vyk_binary(),
                                     "send", "quarn", "bob"},
                                    o);
    ASSERT_TRUE(killed) << killed.error();
    ASSERT_EQ(killed->exit_code, 128 + SIGKILL) << "not killed at that chmod: " << killed->std_err;

    EXPECT_EQ(vyk({"send", "quarn", "bob"}, "secret", h).exit_code, 0);
    EXPECT_EQ(vyk({"poll", "quarn", "--once"}, "", h).std_out, "<EVENT type=\"msg\" from=\"alice\">first</EVENT>\n");
    EXPECT_EQ(vyk({"poll", "quarn", "--once"}, "", h).std_out, "<EVENT type=\"msg\" from=\"bob\">secret</EVENT>\n");
    const auto readers = files_another_user_reads_with(tmp(), "secret");
    ASSERT_TRUE(readers) << "could not run as user " << test::kOtherUid;
    EXPECT_EQ(*readers, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledWhileClosing,
                         ::testing::Values(KilledClosingCase{"taking_write_from_the_home", "fchmod", 1},
                                           KilledClosingCase{"first_folder", "fchmod", 2},
                                           KilledClosingCase{"second_folder", "fchmod", 3},
                                           KilledClosingCase{"the_home_itself", "fchmod", 4},
                                           KilledClosingCase{"first_file", "fchmodat", 1},
                                           KilledClosingCase{"second_file", "fchmodat", 2}),
                         test::CaseName{});

// A shared folder of ours as the home (sticky: what else it holds is not ours to close), whose own
// vykery/ an older build left open to all with a perch and its spool: it is used, and the first
// command closes its own folders and files in it, so no other user reads what is sent there.
TEST_F(HomeOwnerTest, ASharedHomeIsUsedWithItsOwnOpenFoldersClosed) {
    if (!test::OtherUser::possible()) GTEST_SKIP() << "another user's view needs root";
    const fs::path h = home();
    ASSERT_TRUE(spool_message("quarn", "alice", "first", h / "vykery"));
    open_to_all(h, 01777);
    EXPECT_EQ(vyk({"send", "quarn", "bob"}, "secret", h).exit_code, 0);
    const RunOutcome polled = vyk({"poll", "quarn", "--once"}, "", h);
    EXPECT_EQ(polled.std_out, "<EVENT type=\"msg\" from=\"alice\">first</EVENT>\n") << polled.std_err;
    const RunOutcome doctor = vyk({"doctor"}, "", h);
    EXPECT_TRUE(doctor.std_out.starts_with(fmt::format(
        "[Warn] home: {}: open to other users (mode 1777) and not closed: it is a shared directory (its sticky bit is set)\n",
        h.string())))
        << doctor.std_out;
    for (const fs::path& p : {h / "vykery", h / "vykery/quarn", h / "vykery/quarn/spool.db"}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 077, 0u) << p;
    }
    const auto readers = files_another_user_reads_with(tmp(), "secret");
    ASSERT_TRUE(readers) << "could not run as user " << test::kOtherUid;
    EXPECT_EQ(*readers, std::vector<std::string>{});
}

// A home of ours with nothing of another user's in it, closed or left open by an older build:
// every command works, and the open one is closed by the first.
struct OwnHomeCase {
    const char* name;
    mode_t mode;
};
void PrintTo(const OwnHomeCase& c, std::ostream* os) { *os << c.name; }

class OwnHome : public HomeOwnerTest, public ::testing::WithParamInterface<OwnHomeCase> {};

TEST_P(OwnHome, IsUsedAsBefore) {
    if (!test::OtherUser::possible()) GTEST_SKIP() << "another user's view needs root";
    const OwnHomeCase& c = GetParam();
    fs::create_directories(home() / "vykery");
    ::chmod(home().c_str(), c.mode);
    EXPECT_EQ(vyk({"setup", "quarn"}, "", home()).exit_code, 0);
    EXPECT_EQ(vyk({"send", "quarn", "alice"}, "secret", home()).exit_code, 0);
    const RunOutcome polled = vyk({"poll", "quarn", "--once"}, "", home());
    EXPECT_EQ(polled.std_out, "<EVENT type=\"msg\" from=\"alice\">secret</EVENT>\n") << polled.std_err;
    EXPECT_EQ(vyk({"new-alarm", "quarn", "+1h", "secret"}, "", home()).exit_code, 0);
    EXPECT_EQ(vyk({"list", "--all"}, "", home()).exit_code, 0);
    const RunOutcome hook = vyk({"hook-prompt"}, R"({"session_id":"s-1","hook_event_name":"UserPromptSubmit"})" "\n", home());
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_EQ(hook.std_err, "");
    const RunOutcome doctor = vyk({"doctor"}, "", home());
    EXPECT_EQ(doctor.exit_code, 0) << doctor.std_out;
    EXPECT_TRUE(doctor.std_out.starts_with("[Pass] home: " + home().string() + "\n")) << doctor.std_out;
    struct stat st {};
    ASSERT_EQ(::stat(home().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const auto readers = files_another_user_reads_with(tmp(), "secret");
    ASSERT_TRUE(readers) << "could not run as user " << test::kOtherUid;
    EXPECT_EQ(*readers, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnHome,
                         ::testing::Values(OwnHomeCase{"closed", 0700}, OwnHomeCase{"left_0755_by_an_older_build", 0755},
                                           OwnHomeCase{"left_0777_by_an_older_build", 0777}),
                         test::CaseName{});

}  // namespace
}  // namespace vyk
