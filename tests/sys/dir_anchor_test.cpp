// A directory kept open for the process: lines show it by its own path, and a child of
// `run_process` reaches it through the same descriptor path, as its working directory or an
// argument, however it is started.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"
#include "sys/dir_anchor.h"
#include "sys/fd.h"
#include "sys/spawn.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

class DirAnchor : public ::testing::Test {
protected:
    DirAnchor() {
        fs::create_directories(tmp_.path() / "dir");
        test::write_file(tmp_.path() / "dir" / "f", "inside\n");
        const Fd dir(::open((tmp_.path() / "dir").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        through_ = anchor_directory(dir.get(), text()).value_or("");
    }
    std::string text() const { return (tmp_.path() / "dir").string(); }
    test::TempDir tmp_;
    std::string through_;
};

TEST_F(DirAnchor, LinesShowTheDirectoryByItsOwnPath) {
    ASSERT_EQ(through_.rfind("/proc/self/fd/", 0), 0u) << through_;
    EXPECT_EQ(test::read_file(through_ + "/f"), "inside\n");
    EXPECT_EQ(anchored_as_text("cannot lock " + through_ + "/f.lock: busy; " + through_ + ": gone"),
              "cannot lock " + text() + "/f.lock: busy; " + text() + ": gone");
    // A descriptor path that is no anchor, and a longer number, stay as they are.
    EXPECT_EQ(anchored_as_text("/proc/self/fd/0/x " + through_ + "0/y"), "/proc/self/fd/0/x " + through_ + "0/y");
    const Fd again(::open(text().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(anchor_directory(again.get(), text()), through_);  // one anchor a directory
}

// A path through an anchor is looked up from the anchor's descriptor; anything else (the anchor
// itself, a rest that reads as absolute, a descriptor that is no anchor, a longer number) as it is, so every lookup finds what
// the path names.
TEST_F(DirAnchor, LookupsThroughItStartAtItsDescriptor) {
    ASSERT_FALSE(through_.empty());
    const int fd = std::stoi(through_.substr(std::string("/proc/self/fd/").size()));
    const std::string inside = through_ + "/f";
    const LookupAt at = lookup_at(inside.c_str());
    EXPECT_EQ(at.dir, fd);
    EXPECT_STREQ(at.path, "f");
    for (const std::string& as_is :
         std::vector<std::string>{through_, through_ + "/", through_ + "//f", "/proc/self/fd/0/x", through_ + "0/f", text() + "/f"}) {
        const LookupAt same = lookup_at(as_is.c_str());
        EXPECT_EQ(same.dir, AT_FDCWD) << as_is;
        EXPECT_EQ(same.path, as_is.c_str()) << as_is;
    }
    const auto read = read_whole_file(inside.c_str(), {});
    EXPECT_EQ(read.bytes, "inside\n");
}

struct ChildCase {
    const char* name;
    bool tied;     // started by fork and exec (dies with us) rather than posix_spawn
    bool as_cwd;   // the anchor as the child's working directory rather than in its arguments
};
void PrintTo(const ChildCase& c, std::ostream* os) { *os << c.name; }

class AnchorInAChild : public DirAnchor, public ::testing::WithParamInterface<ChildCase> {};

TEST_P(AnchorInAChild, LeadsWhereItLeadsForUs) {
    const ChildCase& c = GetParam();
    RunOptions o;
    o.die_with_parent = c.tied;
    o.timeout = std::chrono::seconds(30);
    std::vector<std::string> argv{"/bin/cat", through_ + "/f"};
    if (c.as_cwd) {
        o.cwd = through_;
        argv = {"/bin/cat", "f"};
    }
    const auto r = run_process(argv, o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0) << r->std_err;
    EXPECT_EQ(r->std_out, "inside\n");
}

INSTANTIATE_TEST_SUITE_P(Starts, AnchorInAChild,
                         ::testing::Values(ChildCase{"spawned_argument", false, false},
                                           ChildCase{"spawned_cwd", false, true},
                                           ChildCase{"tied_argument", true, false},
                                           ChildCase{"tied_cwd", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyk
