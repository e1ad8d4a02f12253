// A drop file of a Self whose record names no project directory, through the real binary: the
// psyche cannot read it, and tells Self so once, and again only once the file has changed.

#include <gtest/gtest.h>

#include <algorithm>

#include "perch/paths.h"
#include "perch/registry.h"
#include "support/child.h"
#include "support/live_e2e.h"
#include "support/perch_helpers.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class DropWithoutProject : public test::LiveE2E {
protected:
    fs::path drop() const { return fs::canonical(proj() / ".claude") / "quarn-commune.md"; }
    size_t log_count(const std::string& prefix) const {
        const auto l = log_lines("quarn");
        return std::count_if(l.begin(), l.end(), [&](const auto& line) { return line.starts_with(prefix); });
    }
    // The next line Self's poll prints that tells of the drop.
    std::optional<std::string> next_notice(test::Child& poll) const {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            const auto line = poll.read_line(1s);
            if (line && line->find("FILE-DROP: ") != std::string::npos) return line;
        }
        return std::nullopt;
    }
};

TEST_F(DropWithoutProject, SelfIsToldOncePerChangeOfTheFile) {
    test::make_perch({.id = "quarn", .online = false, .state = PerchState::Live, .session_id = "sess-q"});
    fs::create_directories(proj() / ".claude");
    write_file(proj() / ".claude" / "quarn-commune.md", "Self's words");
    // Self's own poll, in its project: it finds the drop and announces it to the psyche.
    test::Child self_poll(test::vyk_argv({"poll", "quarn", "--live"}),
                          test::ChildOptions{.env = {}, .cwd = proj(), .stdout_closed = false});
    ASSERT_TRUE(test::wait_for([&] { return lookup_address("quarn", vykery_dir()).has_value(); }, 30s));
    write_file(ready_file("quarn"), "");
    ASSERT_NE(start("quarn"), 0);

    const std::string told = "<EVENT type=\"msg\" from=\"quarn-psyche\">FILE-DROP: your commune drop " +
                             drop().string() +
                             " is not read: Self's record names no project directory. The file stays as it is and "
                             "is not read until it changes.</EVENT>";
    const auto first = next_notice(self_poll);
    ASSERT_TRUE(first) << read_file(psyche("quarn") / "wrapper.log");
    EXPECT_EQ(*first, told);
    EXPECT_EQ(log_count("[FILE-DROP] told quarn that "), 1u);

    // Announced again, unchanged: refused again, and Self is not told twice.
    const std::string envelope =
        "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + drop().string() + "\" from=\"quarn\"></EVENT>";
    ASSERT_EQ(vyk({"send", "quarn-psyche", "quarn"}, envelope).exit_code, 0);
    ASSERT_TRUE(test::wait_for([&] { return log_count("[FILE-DROP] read failed kind=commune") == 2; }, 30s))
        << read_file(psyche("quarn") / "wrapper.log");
    EXPECT_EQ(log_count("[FILE-DROP] told quarn that "), 1u);

    // Changed: Self's poll announces it anew, and Self is told anew.
    write_file(proj() / ".claude" / "quarn-commune.md", "Self's other words");
    fs::last_write_time(drop(), fs::last_write_time(drop()) + 2s);
    const auto second = next_notice(self_poll);
    ASSERT_TRUE(second) << read_file(psyche("quarn") / "wrapper.log");
    EXPECT_EQ(*second, told);
    EXPECT_EQ(log_count("[FILE-DROP] told quarn that "), 2u);

    EXPECT_EQ(read_file(drop()), "Self's other words");  // never read, never deleted
    EXPECT_TRUE(calls("resume").empty());
}

}  // namespace
}  // namespace vyk
