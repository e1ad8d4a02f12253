/*
 * Checks the time texts: relative_time picks the largest unit that fits between two epoch seconds,
 * and the local formatters follow the TZ environment variable, which ScopedEnv sets for one test
 * and restores after. POSIX zone rules stand in for zone files, so the results do not depend on
 * the machine's zone database. The labelled form takes its zone name from zone_label, which goes
 * by the UTC offset alone; the UTC formatter ignores TZ.
 */
#include "sys/time.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/support.h"

namespace vyk {
namespace {

using test::ScopedEnv;

// Two epoch seconds and the text expected for the age from then to now.
struct AgeCase {
    int64_t then, now;
    const char* text;
};
void PrintTo(const AgeCase& c, std::ostream* os) { *os << c.then << " to " << c.now; }

class RelativeTime : public ::testing::TestWithParam<AgeCase> {};

TEST_P(RelativeTime, PicksTheFirstMatchingUnit) {
    EXPECT_EQ(relative_time(GetParam().then, GetParam().now), GetParam().text);
}

// Units change at 60 s, 1 h, 1 d, 7 d, 30 d and 365 d, so 29 days is 4w and 364 days is 12mo. A
// then after now gives 0s. INT64_MIN to INT64_MAX expects INT64_MAX / 31536000 = 292471208677
// years, so the span is held at INT64_MAX instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Ages, RelativeTime,
    ::testing::Values(AgeCase{0, 30, "30s ago"}, AgeCase{0, 59, "59s ago"}, AgeCase{0, 60, "1m ago"},
                      AgeCase{0, 300, "5m ago"}, AgeCase{0, 3599, "59m ago"}, AgeCase{0, 3600, "1h ago"},
                      AgeCase{0, 10800, "3h ago"}, AgeCase{0, 86399, "23h ago"}, AgeCase{0, 86400, "1d ago"},
                      AgeCase{0, 172800, "2d ago"}, AgeCase{0, 604799, "6d ago"}, AgeCase{0, 604800, "1w ago"},
                      AgeCase{0, 1209600, "2w ago"}, AgeCase{0, 29 * 86400, "4w ago"},
                      AgeCase{0, 2592000, "1mo ago"}, AgeCase{0, 5184000, "2mo ago"},
                      AgeCase{0, 364 * 86400, "12mo ago"}, AgeCase{0, 31536000, "1y ago"},
                      AgeCase{0, 63072000, "2y ago"}, AgeCase{1000, 1000, "0s ago"}, AgeCase{2000, 1000, "0s ago"},
                      AgeCase{INT64_MIN, INT64_MAX, "292471208677y ago"}, AgeCase{INT64_MAX, INT64_MIN, "0s ago"},
                      AgeCase{-100, -40, "1m ago"}));

// A POSIX TZ rule, an epoch, the expected labelled text and the expected local RFC 3339 text.
struct StampCase {
    const char* tz;
    int64_t epoch;
    const char* labelled;
    const char* local_rfc3339;
};
void PrintTo(const StampCase& c, std::ostream* os) { *os << c.tz << " at " << c.epoch; }

class TimeTexts : public ::testing::TestWithParam<StampCase> {};

TEST_P(TimeTexts, LocalFormsFollowTheZone) {
    // TZ is restored when tz goes out of scope, so later tests see the zone they started with.
    ScopedEnv tz("TZ", GetParam().tz);
    EXPECT_EQ(format_timestamp(GetParam().epoch), GetParam().labelled);
    EXPECT_EQ(format_local_rfc3339(GetParam().epoch), GetParam().local_rfc3339);
}

// POSIX zone rules need no zone database on the machine.
INSTANTIATE_TEST_SUITE_P(
    Zones, TimeTexts,
    ::testing::Values(StampCase{"PST8PDT,M3.2.0,M11.1.0", 1768496707, "2026-01-15 09:05:07 PST", "2026-01-15T09:05:07-08:00"},
                      StampCase{"PST8PDT,M3.2.0,M11.1.0", 1782954000, "2026-07-01 18:00:00 PDT", "2026-07-01T18:00:00-07:00"},
                      StampCase{"UTC0", 1782928800, "2026-07-01 18:00:00 PT", "2026-07-01T18:00:00+00:00"},
                      StampCase{"IST-5:30", 1782928800, "2026-07-01 23:30:00 PT", "2026-07-01T23:30:00+05:30"},
                      StampCase{"<-0330>3:30", 1782928800, "2026-07-01 14:30:00 PT", "2026-07-01T14:30:00-03:30"},
                      // Another zone at UTC-7 is labelled by its offset alone.
                      StampCase{"MST7", 1782954000, "2026-07-01 18:00:00 PDT", "2026-07-01T18:00:00-07:00"}));

// Only -28800 (UTC-8) and -25200 (UTC-7) get names; any other offset, UTC included, is labelled
// PT. This is why MST7 above shows PDT.
TEST(TimeTexts, ZoneLabelByOffsetOnly) {
    EXPECT_EQ(zone_label(-28800), "PST");
    EXPECT_EQ(zone_label(-25200), "PDT");
    EXPECT_EQ(zone_label(0), "PT");
    EXPECT_EQ(zone_label(-21600), "PT");
}

TEST(TimeTexts, UtcFormIgnoresTheZone) {
    ScopedEnv tz("TZ", "PST8PDT,M3.2.0,M11.1.0");
    // The UTC text ignores TZ, while format_local applies it: 17:05:07 UTC at UTC-8 is 09:05:07.
    EXPECT_EQ(format_utc_rfc3339(1768496707), "2026-01-15T17:05:07Z");
    EXPECT_EQ(format_utc_rfc3339(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_local(1768496707, "%H:%M:%S"), "09:05:07");
}

TEST(TimeTexts, NowOverloadsHaveTheirShape) {
    ScopedEnv tz("TZ", "UTC0");
    // With TZ at UTC the offset is 0, so the labelled form ends in PT and the local form in
    // +00:00.
    EXPECT_TRUE(std::regex_match(format_timestamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d PT)")));
    EXPECT_TRUE(std::regex_match(format_local_rfc3339(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")));
    EXPECT_TRUE(std::regex_match(format_utc_rfc3339(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

}  // namespace
}  // namespace vyk
