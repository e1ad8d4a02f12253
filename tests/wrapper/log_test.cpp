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
    append_log_line(path, "two\nlines");
    const std::string text = test::read_file(path);
    EXPECT_TRUE(std::regex_match(text, std::regex("\\[00:00:00\\] earlier\n\\[\\d\\d:\\d\\d:\\d\\d\\] first\n"
                                                  "\\[\\d\\d:\\d\\d:\\d\\d\\] two\nlines\n")))
        << text;
    append_log_line(dir.path() / "missing" / "wrapper.log", "dropped");  // no directory: dropped, no throw
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(WrapperLog, EpochAndInstantConvertBothWays) {
    const auto now = std::chrono::steady_clock::now();
    const auto back = epoch_to_instant(instant_to_epoch(now));
    EXPECT_LE(back > now ? back - now : now - back, 2s);
    // The future and the far past come back as now; a day ago is a day back.
    EXPECT_LE(epoch_to_instant(9999999999) - std::chrono::steady_clock::now(), 1s);
    EXPECT_GE(epoch_to_instant(9999999999), now);
    EXPECT_GE(epoch_to_instant(INT64_MIN), now);
    const auto day = std::chrono::steady_clock::now() - epoch_to_instant(now_epoch_secs() - 86400);
    EXPECT_GE(day, 86399s);
    EXPECT_LE(day, 86401s);
    EXPECT_NEAR(static_cast<double>(instant_to_epoch(std::chrono::steady_clock::now() - 90000s)),
                static_cast<double>(now_epoch_secs() - 90000), 1.0);
}

}  // namespace
}  // namespace vyk
