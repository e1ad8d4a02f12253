#include "wrapper/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/support.h"
#include "sys/time.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;

TEST(WrapperLog, AppendsOneStampedLinePerCallAndNeverTruncates) {
    test::TempDir dir;
    const auto path = dir.path() / "wrapper.log";
    test::write_file(path, "[00:00:00] earlier\n");
    append_log_line(path, "first");
    // A sender's text: one event stays one line, and no byte of it reaches a terminal as a command.
    append_log_line(path, "from \x1b[2J\rtwo\nlines\tend");
    const std::string text = test::read_file(path);
    EXPECT_TRUE(std::regex_match(text, std::regex("\\[00:00:00\\] earlier\n\\[\\d\\d:\\d\\d:\\d\\d\\] first\n"
                                                  "\\[\\d\\d:\\d\\d:\\d\\d\\] from \\\\x1b\\[2J\\\\rtwo\\\\nlines\tend\n")))
        << text;
    append_log_line(dir.path() / "missing" / "wrapper.log", "dropped");  // no directory: dropped, no throw
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(WrapperLog, EpochAndInstantConvertBothWays) {
    using Clock = std::chrono::steady_clock;
    // Each conversion is checked against clock readings taken just before and after it, so the
    // time it took (a loaded machine) widens the window instead of failing it; whole seconds
    // allow one second more.
    auto before = Clock::now();
    const auto back = epoch_to_instant(instant_to_epoch(before));
    auto after = Clock::now();
    EXPECT_GE(back, before - 1s);
    EXPECT_LE(back, after + 1s);
    // The future and the far past come back as now; a day ago is a day back.
    before = Clock::now();
    const auto future = epoch_to_instant(9999999999), past = epoch_to_instant(INT64_MIN);
    after = Clock::now();
    for (const auto& t : {future, past}) {
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
    before = Clock::now();
    const auto day_ago = epoch_to_instant(now_epoch_secs() - 86400);
    after = Clock::now();
    EXPECT_GE(day_ago, before - 86401s);
    EXPECT_LE(day_ago, after - 86399s);
    const int64_t from = now_epoch_secs();
    const int64_t back_then = instant_to_epoch(Clock::now() - 90000s);
    const int64_t to = now_epoch_secs();
    EXPECT_GE(back_then, from - 90001);
    EXPECT_LE(back_then, to - 89999);
}

}  // namespace
}  // namespace vyk
