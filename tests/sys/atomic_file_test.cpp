// The whole-file replacements: the home's files for their user alone, those that keep what the old
// file allowed (settings, the environment file, the project's agent-id list), the copy that
// replaces a version directory's executable and hook registration, and the temporaries that
// writers killed before their rename left, removed by the next write.
#include "sys/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/case_name.h"
#include "support/fork_helpers.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// Only the permission bits (mode & 0777) are compared, so file type and setuid, setgid and sticky
// bits never affect a check; stat follows links, and a failed stat records a failure and yields 0
// from the zeroed struct.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}
// Uses lstat, so a link gives its own inode; comparing the inode before and after a write tells a
// rename into place (new inode) from a write in place (same inode).
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}
// The entries of `dir` other than `keep`: temporaries left behind.
int strays(const fs::path& dir, std::initializer_list<const char*> keep) {
    // Counts each entry whose file name matches none of `keep`; e.g. a directory holding
    // "settings.json" and "settings.json.77.0.tmp" with keep {"settings.json"} gives 1.
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        bool kept = false;
        for (const char* k : keep) kept = kept || e.path().filename() == k;
        n += !kept;
    }
    return n;
}

// Under umask 0077 a new file would come out 0600, so 0664 after the second write shows the write
// copied the old file's mode rather than taking it from the umask.
TEST(AtomicKeepMode, NewFileKeepsTheOldModeWhateverTheUmask) {
    test::TempDir t;
    const fs::path f = t.path() / "settings.json";
    test::write_file(f, "{}");
    ::chmod(f.c_str(), 0600);
    const ino_t before = inode_of(f);
    // While this descriptor holds the old inode, the new file cannot be given the same inode
    // number, so the inequality check below cannot pass by chance.
    const int held = ::open(f.c_str(), O_RDONLY);  // keeps the old inode from being reused
    const mode_t old_mask = ::umask(0077);
    ASSERT_TRUE(atomic_write_string_keep_mode(f, "{\"a\":1}"));
    ::chmod(f.c_str(), 0664);
    ASSERT_TRUE(atomic_write_string_keep_mode(f, "{\"a\":2}"));
    ::umask(old_mask);
    EXPECT_EQ(test::read_file(f), "{\"a\":2}");
    EXPECT_EQ(mode_of(f), 0664u);
    EXPECT_NE(inode_of(f), before) << "replaced, not written in place";
    ::close(held);
    EXPECT_EQ(strays(t.path(), {"settings.json"}), 0);
}

// Root may write a file whatever its mode bits, so this shows the refusal comes from the mode
// itself; the file, its inode and the directory are left as they were, and a later write succeeds
// once a write bit is back.
TEST(AtomicKeepMode, FileWithoutAWriteBitIsLeftEvenForRoot) {
    test::TempDir t;
    const fs::path f = t.path() / "settings.json";
    test::write_file(f, "{}");
    ::chmod(f.c_str(), 0444);
    const ino_t before = inode_of(f);
    auto s = atomic_write_string_keep_mode(f, "{\"a\":1}");
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("not writable"), std::string::npos) << s.error();
    EXPECT_EQ(test::read_file(f), "{}");
    EXPECT_EQ(inode_of(f), before);
    EXPECT_EQ(strays(t.path(), {"settings.json"}), 0);
    ::chmod(f.c_str(), 0644);
    EXPECT_TRUE(atomic_write_string_keep_mode(f, "{\"a\":1}"));
}

// The link is resolved and its target replaced, so the temporary is made beside the real file;
// neither directory may keep one.
TEST(AtomicKeepMode, ALinkStaysALinkAndItsTargetIsReplaced) {
    test::TempDir t;
    const fs::path real = t.path() / "dotfiles" / "settings.json";
    test::write_file(real, "old");
    ::chmod(real.c_str(), 0640);
    fs::create_directories(t.path() / "config");
    const fs::path link = t.path() / "config" / "settings.json";
    fs::create_symlink("../dotfiles/settings.json", link);
    ASSERT_TRUE(atomic_write_string_keep_mode(link, "new"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(fs::read_symlink(link), "../dotfiles/settings.json");
    EXPECT_EQ(test::read_file(real), "new");
    EXPECT_EQ(mode_of(real), 0640u);
    EXPECT_EQ(strays(t.path() / "dotfiles", {"settings.json"}), 0);
    EXPECT_EQ(strays(t.path() / "config", {"settings.json"}), 0);
}

TEST(AtomicCopy, CopyHasTheSourcesBytesAndModeAndReplacesWhatRuns) {
    test::TempDir t;
    const fs::path src = t.path() / "new" / "vyk";
    const fs::path dst = t.path() / "old" / "vyk";
    std::string bytes(300000, '\0');
    // Byte i is i*7 mod 256 (e.g. i=37 gives 3), zeros included, so a copy cut short, stopped at a
    // zero byte or with bytes shifted would not match.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    test::write_file(src, bytes);
    ::chmod(src.c_str(), 0750);
    test::write_file(dst, "older");
    ::chmod(dst.c_str(), 0755);
    const ino_t before = inode_of(dst);
    // Held open as a running executable would be.
    const int held = ::open(dst.c_str(), O_RDONLY);
    ASSERT_TRUE(atomic_copy_file(src, dst));
    EXPECT_EQ(test::read_file(dst), bytes);
    EXPECT_EQ(mode_of(dst), 0750u);
    // A new file renamed into place: a process running the old one keeps its own.
    EXPECT_NE(inode_of(dst), before);
    ::close(held);
    EXPECT_EQ(strays(t.path() / "old", {"vyk"}), 0);
}

// Four refused sources or targets: a missing source (the error names it), a directory, a FIFO and
// a target whose directory does not exist; none may touch the old target or leave a temporary.
TEST(AtomicCopy, FailureLeavesTheTargetAndNoTemporary) {
    test::TempDir t;
    const fs::path dst = t.path() / "vyk";
    test::write_file(dst, "kept");
    auto missing = atomic_copy_file(t.path() / "absent", dst);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("absent"), std::string::npos) << missing.error();
    fs::create_directories(t.path() / "a-directory");
    EXPECT_FALSE(atomic_copy_file(t.path() / "a-directory", dst));
    // A FIFO is refused at the open, not waited on for a writer.
    ASSERT_EQ(::mkfifo((t.path() / "a-fifo").c_str(), 0600), 0);
    auto fifo = atomic_copy_file(t.path() / "a-fifo", dst);
    ASSERT_FALSE(fifo);
    EXPECT_NE(fifo.error().find("not a regular file"), std::string::npos) << fifo.error();
    EXPECT_FALSE(atomic_copy_file(dst, t.path() / "no-such-dir" / "vyk"));
    EXPECT_EQ(test::read_file(dst), "kept");
    EXPECT_EQ(strays(t.path(), {"vyk", "a-directory", "a-fifo"}), 0);
}

// Sets the umask for the scope.
class ScopedUmask {
public:
    // umask returns the previous mask, which the destructor puts back, so a failing assertion
    // inside the scope still restores it.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// With umask 0, a home file written without FileBits::kept is still 0600, and a wider mode left on
// it is narrowed back; with FileBits::kept a new file gets 0666 less umask 022, i.e. 0644, and an
// existing file keeps whatever mode it had.
TEST(AtomicWrite, AHomeFileIsTheUsersAloneAndAFileOutsideKeepsItsMode) {
    test::TempDir t;
    const ScopedUmask mask(0);
    const fs::path home_file = t.path() / "info.json";
    ASSERT_TRUE(atomic_write_string(home_file, "new"));
    EXPECT_EQ(mode_of(home_file), 0600u);
    ::chmod(home_file.c_str(), 0644);  // made by an older version
    ASSERT_TRUE(atomic_write_string(home_file, "again"));
    EXPECT_EQ(mode_of(home_file), 0600u);

    const fs::path list = t.path() / "LIVE_AGENT_IDS.json";
    {
        const ScopedUmask usual(022);
        ASSERT_TRUE(atomic_write_string(list, "{}", FileBits::kept));
        EXPECT_EQ(mode_of(list), 0644u) << "a new file outside the home has the usual mode";
    }
    // Each mode is set before the write and must survive it unchanged.
    for (const mode_t mode : {0600u, 0664u, 0640u}) {
        ::chmod(list.c_str(), mode);
        ASSERT_TRUE(atomic_write_string(list, "{\"ids\":[]}", FileBits::kept));
        EXPECT_EQ(mode_of(list), mode);
    }
    EXPECT_EQ(test::read_file(list), "{\"ids\":[]}");
    EXPECT_EQ(strays(t.path(), {"info.json", "LIVE_AGENT_IDS.json"}), 0);
}

// An entry beside the target "quarn.json" before a write: whether the write removes it.
enum class Entry { file, link, directory };
// One leftover entry: its name pattern, what kind of entry it is, and whether a replacing write is
// expected to delete it.
struct LeftoverCase {
    const char* name;
    const char* entry;  // "{dead}", "{live}" and "{self}" stand for a pid of that kind
    Entry kind;
    bool removed;
};
void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class LeftoverTemporaries : public ::testing::TestWithParam<LeftoverCase> {};

// No process has this pid (above any pid_max), yet it passes the pid guard.
constexpr pid_t kDeadWriter = 2147483647;

// Runs every case against all three replacing writers, each in a fresh temporary directory, so one
// writer's cleanup cannot hide another's.
TEST_P(LeftoverTemporaries, TheNextWriteRemovesOnlyThoseOfWritersNotRunning) {
    const LeftoverCase& c = GetParam();
    // A live writer that is not this process: a child that waits to be killed.
    const pid_t live = test::fork_child([] {
        ::pause();
        return 0;
    });
    // A failed fork gives no live writer, and the "{live}" case would be meaningless without one.
    ASSERT_GT(live, 0);
    // Each placeholder becomes a real pid; e.g. with a live child 4242, "quarn.json.{live}.0.tmp"
    // becomes "quarn.json.4242.0.tmp".
    std::string name = c.entry;
    for (const auto& [mark, pid] : {std::pair<std::string, pid_t>{"{dead}", kDeadWriter}, {"{live}", live},
                                    {"{self}", ::getpid()}})
        if (const size_t at = name.find(mark); at != std::string::npos) name.replace(at, mark.size(), std::to_string(pid));

    // Each replacing writer removes the leftovers before it writes.
    const std::vector<std::pair<const char*, std::function<Status(const fs::path&)>>> writers{
        {"atomic_write_string", [](const fs::path& f) { return atomic_write_string(f, "[]"); }},
        {"keep_mode", [](const fs::path& f) { return atomic_write_string_keep_mode(f, "[]"); }},
        {"copy", [](const fs::path& f) { return atomic_copy_file(f.parent_path().parent_path() / "source", f); }}};
    // The copy writer's source is t/source, two levels up from t/pulses/quarn.json, which is why
    // the source lives outside "pulses".
    for (const auto& [writer, write] : writers) {
        test::TempDir t;
        const fs::path dir = t.path() / "pulses";
        fs::create_directories(dir);
        test::write_file(t.path() / "source", "[]");
        test::write_file(t.path() / "elsewhere", "not ours");
        const fs::path target = dir / "quarn.json";
        test::write_file(target, "[1]");
        const fs::path entry = dir / name;
        // A link named as a temporary points at a file outside the directory, so removing the link
        // must not reach its target.
        switch (c.kind) {
        case Entry::file: test::write_file(entry, "[1, 2"); break;
        case Entry::link: fs::create_symlink(t.path() / "elsewhere", entry); break;
        case Entry::directory: fs::create_directories(entry / "inside"); break;
        }
        ASSERT_TRUE(write(target)) << writer;
        EXPECT_EQ(test::read_file(target), "[]") << writer;
        // symlink_status checks the entry itself, so a link whose target still exists does not
        // count as kept once the link is gone.
        EXPECT_EQ(!fs::exists(fs::symlink_status(entry)), c.removed) << writer << ": " << name;
        EXPECT_EQ(test::read_file(t.path() / "elsewhere"), "not ours") << writer;
        // The case's own entry is kept out of the count, so only a temporary the writer left
        // behind would count.
        EXPECT_EQ(strays(dir, {"quarn.json", name.c_str()}), 0) << writer << ": its own temporary went";
    }
    ::kill(live, SIGKILL);
    // Reaps the paused child so no zombie outlives the test.
    test::wait_child(live);
}

// In these cases only a regular file named as the target, a dot, the decimal pid of a process not
// running, a dot, a decimal counter and ".tmp" is removed; a live or own pid, another or longer
// target name, a link, a directory, a leading zero, a missing or non-numeric counter, a trailing
// suffix or a set-aside name keeps the entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeftoverTemporaries,
    ::testing::Values(
        LeftoverCase{"dead_writers_temporary", "quarn.json.{dead}.0.tmp", Entry::file, true},
        LeftoverCase{"dead_writers_later_temporary", "quarn.json.{dead}.417.tmp", Entry::file, true},
        LeftoverCase{"live_writers_temporary", "quarn.json.{live}.0.tmp", Entry::file, false},
        LeftoverCase{"own_temporary", "quarn.json.{self}.3.tmp", Entry::file, false},
        LeftoverCase{"another_targets_temporary", "bob.json.{dead}.0.tmp", Entry::file, false},
        LeftoverCase{"a_longer_targets_temporary", "quarn.json.bak.{dead}.0.tmp", Entry::file, false},
        LeftoverCase{"a_link_so_named", "quarn.json.{dead}.0.tmp", Entry::link, false},
        LeftoverCase{"a_directory_so_named", "quarn.json.{dead}.0.tmp", Entry::directory, false},
        LeftoverCase{"pid_with_a_leading_zero", "quarn.json.0{dead}.0.tmp", Entry::file, false},
        LeftoverCase{"no_counter", "quarn.json.{dead}.tmp", Entry::file, false},
        LeftoverCase{"counter_not_a_number", "quarn.json.{dead}.x.tmp", Entry::file, false},
        LeftoverCase{"more_after_the_end", "quarn.json.{dead}.0.tmp.keep", Entry::file, false},
        LeftoverCase{"a_set_aside_file", "quarn.json.corrupt-1713600000", Entry::file, false}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
