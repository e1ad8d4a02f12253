// The whole-file replacements that keep what the old file allowed (settings, the environment
// file) and the copy that replaces a version directory's executable and hook registration.
#include "sys/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}
// The entries of `dir` other than `keep`: temporaries left behind.
int strays(const fs::path& dir, std::initializer_list<const char*> keep) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        bool kept = false;
        for (const char* k : keep) kept = kept || e.path().filename() == k;
        n += !kept;
    }
    return n;
}

TEST(AtomicKeepMode, NewFileKeepsTheOldModeWhateverTheUmask) {
    test::TempDir t;
    const fs::path f = t.path() / "settings.json";
    test::write_file(f, "{}");
    ::chmod(f.c_str(), 0600);
    const ino_t before = inode_of(f);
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
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    test::write_file(src, bytes);
    ::chmod(src.c_str(), 0750);
    test::write_file(dst, "older");
    ::chmod(dst.c_str(), 0755);
    const ino_t before = inode_of(dst);
    const int held = ::open(dst.c_str(), O_RDONLY);
    ASSERT_TRUE(atomic_copy_file(src, dst));
    EXPECT_EQ(test::read_file(dst), bytes);
    EXPECT_EQ(mode_of(dst), 0750u);
    // A new file renamed into place: a process running the old one keeps its own.
    EXPECT_NE(inode_of(dst), before);
    ::close(held);
    EXPECT_EQ(strays(t.path() / "old", {"vyk"}), 0);
}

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

}  // namespace
}  // namespace vyk
