#include "sys/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

struct RuleCase {
    const char* name;
    std::function<void(const fs::path&, const fs::path& dir)> make;  // puts something at the path
    ReadRules rules;
    int error;  // 0: read whole
    bool opened;
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class ReadRulesTable : public ::testing::TestWithParam<RuleCase> {};

// Nothing at a path can hold the reader or feed it without end; what is refused says why.
TEST_P(ReadRulesTable, OnlyARegularFileWithinTheLimitIsRead) {
    const RuleCase& c = GetParam();
    test::TempDir t;
    const fs::path p = t.path() / "f";
    c.make(p, t.path());
    const FileRead r = read_whole_file(p.c_str(), c.rules);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.opened, c.opened);
    if (c.error == 0) {
        EXPECT_EQ(r.bytes, std::string(16, 'x'));
    } else {
        EXPECT_EQ(r.bytes, "");
    }
}
const auto kRegular = [](const fs::path& p, const fs::path&) { test::write_file(p, std::string(16, 'x')); };
INSTANTIATE_TEST_SUITE_P(
    Paths, ReadRulesTable,
    ::testing::Values(
        RuleCase{"regular", kRegular, {}, 0, true},
        RuleCase{"at_the_limit", kRegular, {.limit = 16}, 0, true},
        RuleCase{"over_the_limit", kRegular, {.limit = 15}, EFBIG, true},
        RuleCase{"missing", [](const fs::path&, const fs::path&) {}, {}, ENOENT, false},
        RuleCase{"fifo", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, {}, EINVAL,
                 true},
        RuleCase{"device", [](const fs::path& p, const fs::path&) { fs::create_symlink("/dev/zero", p); }, {}, EINVAL,
                 true},
        RuleCase{"directory", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }, {}, EISDIR, true},
        RuleCase{"link_followed",
                 [](const fs::path& p, const fs::path& dir) {
                     kRegular(dir / "real", dir);
                     fs::create_symlink(dir / "real", p);
                 },
                 {}, 0, true},
        RuleCase{"link_refused",
                 [](const fs::path& p, const fs::path& dir) {
                     kRegular(dir / "real", dir);
                     fs::create_symlink(dir / "real", p);
                 },
                 {.follow_links = false}, ELOOP, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadWholeFile, ProcEntriesReadWholeThoughTheirSizeIsZero) {
    const FileRead stat = read_whole_file("/proc/self/stat");
    EXPECT_EQ(stat.error, 0);
    EXPECT_TRUE(stat.bytes.starts_with(std::to_string(::getpid()) + " (")) << stat.bytes;
    EXPECT_EQ(read_whole_file("/proc/self/stat", {.limit = 4}).error, EFBIG);
}

TEST(ReadUtf8File, RefusalTextsNameTheReason) {
    test::TempDir t;
    const fs::path fifo = t.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_utf8_file(fifo).error(), "not a regular file");
    test::write_file(t.path() / "big", "abc");
    EXPECT_EQ(read_utf8_file(t.path() / "big", {.limit = 2}).error(), std::strerror(EFBIG));
}

}  // namespace
}  // namespace vyk
