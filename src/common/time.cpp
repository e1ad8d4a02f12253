/*
 * Time helpers: relative ages, local and UTC timestamps, and civil-date arithmetic. The local
 * forms go through local_tm, which rereads the zone on each call. All text passes through a
 * 128-byte strftime buffer.
 */
#include "common/time.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace vyk {
namespace {

int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The local broken-down time; tzset first because glibc's localtime_r reads TZ only once.
std::tm local_tm(int64_t epoch_secs) {
    ::tzset();
    const std::time_t t = static_cast<std::time_t>(epoch_secs);
    std::tm tm{};
    // A time that localtime_r cannot convert is shown in UTC instead.
    if (::localtime_r(&t, &tm) == nullptr) ::gmtime_r(&t, &tm);
    return tm;
}

std::string strftime_text(const std::tm& tm, const char* format) {
    char buf[128];
    const size_t n = std::strftime(buf, sizeof buf, format, &tm);
    // strftime returns 0 when the text does not fit in 128 bytes, which yields an empty string.
    return std::string(buf, n);
}

}  // namespace

std::string relative_time(int64_t then, int64_t now) {
    int64_t delta = 0;
    // When now - then overflows, a then far in the past counts as the largest age, and any other
    // overflow as no age.
    if (__builtin_sub_overflow(now, then, &delta)) delta = then < 0 ? INT64_MAX : 0;
    if (delta < 0) delta = 0;
    struct Row {
        int64_t below, divisor;
        const char* unit;
    };
    static constexpr Row rows[] = {{60, 1, "s"},           {3600, 60, "m"},         {86400, 3600, "h"},
                                   {604800, 86400, "d"},   {2592000, 604800, "w"},  {31536000, 2592000, "mo"},
                                   {INT64_MAX, 31536000, "y"}};
    for (const Row& r : rows) {
        // Each row covers ages below its bound, counted in units of its divisor: 90 s gives "1m
        // ago" and 7200 s gives "2h ago"; the last row takes everything else.
        if (delta < r.below || r.below == INT64_MAX) return fmt::format("{}{} ago", delta / r.divisor, r.unit);
    }
    return "0s ago";  // not reached
}

std::string_view zone_label(int64_t utc_offset_secs) {
    // Only these two offsets get their own label; any other offset, such as 0, gets "PT".
    if (utc_offset_secs == -28800) return "PST";
    if (utc_offset_secs == -25200) return "PDT";
    return "PT";
}

std::string format_timestamp(int64_t epoch_secs) {
    const std::tm tm = local_tm(epoch_secs);
    return strftime_text(tm, "%Y-%m-%d %H:%M:%S") + " " + std::string(zone_label(tm.tm_gmtoff));
}

std::string format_timestamp() { return format_timestamp(now_secs()); }

std::string format_local(int64_t epoch_secs, const char* format) { return strftime_text(local_tm(epoch_secs), format); }

std::string format_local_rfc3339(int64_t epoch_secs) {
    const std::tm tm = local_tm(epoch_secs);
    const long off = tm.tm_gmtoff;
    // 19800 s gives 330 min, so "+05:30"; -25200 gives "-07:00".
    const long mag = (off < 0 ? -off : off) / 60;  // whole minutes: RFC 3339 has no seconds offset
    return strftime_text(tm, "%Y-%m-%dT%H:%M:%S") + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', mag / 60, mag % 60);
}

std::string format_local_rfc3339() { return format_local_rfc3339(now_secs()); }

std::string format_utc_rfc3339(int64_t epoch_secs) {
    const std::time_t t = static_cast<std::time_t>(epoch_secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return strftime_text(tm, "%Y-%m-%dT%H:%M:%SZ");
}

std::string format_utc_rfc3339() { return format_utc_rfc3339(now_secs()); }

bool valid_civil_date(int64_t y, int m, int d) {
    static constexpr int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    // 2000 is a leap year and 1900 is not; February gets its 29th day only in leap years.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= len[m - 1] + (m == 2 && leap ? 1 : 0);
}

int64_t days_from_civil(int64_t y, int m, int d) {
    // Years are counted from March, so the leap day comes last. 719468 makes 1970-01-01 day 0:
    // there y = 1969, era 4, yoe 369, doy 306 and doe 135080, so 4·146097 + 135080 − 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace vyk
