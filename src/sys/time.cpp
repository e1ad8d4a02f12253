/*
 * Converts between epoch seconds, civil date-time fields and text. Parsing goes through
 * parse_civil, which reads the fixed-width date, separator and time fields while digits and expect
 * advance a shared position; civil_as_utc then turns the fields into seconds through
 * days_from_civil. Local output reads the zone through local_tm_of, which calls tzset every time
 * so that a changed TZ takes effect. local_instants runs the same conversion in reverse to find
 * every instant that a local wall time names. When the C library cannot convert a time, formatting
 * falls back to UTC fields or the plain number.
 */
#include "sys/time.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <set>

namespace vyk {
namespace {

// The local broken-down time; tzset first because glibc's localtime_r reads TZ only once.
std::optional<std::tm> local_tm_of(int64_t epoch_secs) {
    ::tzset();
    const std::time_t t = static_cast<std::time_t>(epoch_secs);
    std::tm tm{};
    // Fails for a time_t the library cannot express as broken-down fields; each caller chooses its
    // own fallback.
    if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
    return tm;
}

std::tm local_tm(int64_t epoch_secs) {
    // Falls back to UTC fields, so formatting always gets some time even when the local conversion
    // fails.
    if (auto tm = local_tm_of(epoch_secs)) return *tm;
    const std::time_t t = static_cast<std::time_t>(epoch_secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return tm;
}

std::string strftime_text(const std::tm& tm, const char* format) {
    char buf[128];
    // strftime returns 0 when the result does not fit in 128 bytes, and that gives an empty
    // string.
    const size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// Reads exactly `n` digits at `pos` and moves past them.
std::optional<int> digits(std::string_view s, size_t& pos, size_t n) {
    // Takes exactly n digits with no sign or space; on failure pos stays where it was.
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    pos += n;
    return v;
}

bool expect(std::string_view s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// "YYYY-MM-DD", a separator from `separators`, "HH:MM:SS" at `pos`, range-checked.
std::optional<CivilTime> parse_civil(std::string_view s, size_t& pos, std::string_view separators) {
    auto y = digits(s, pos, 4);
    if (!y || !expect(s, pos, '-')) return std::nullopt;
    auto mo = digits(s, pos, 2);
    if (!mo || !expect(s, pos, '-')) return std::nullopt;
    auto d = digits(s, pos, 2);
    // The date-time separator is one byte taken from separators: RFC 3339 accepts T, t or a space,
    // the naive form only T.
    if (!d || pos >= s.size() || separators.find(s[pos]) == std::string_view::npos) return std::nullopt;
    ++pos;
    auto h = digits(s, pos, 2);
    if (!h || !expect(s, pos, ':')) return std::nullopt;
    auto mi = digits(s, pos, 2);
    if (!mi || !expect(s, pos, ':')) return std::nullopt;
    auto se = digits(s, pos, 2);
    if (!se) return std::nullopt;
    CivilTime c{*y, *mo, *d, *h, *mi, *se};
    // Second 60 is let through only for a leap second; hour 24 is rejected.
    if (!valid_civil_date(c.year, c.month, c.day) || c.hour > 23 || c.minute > 59 || c.second > 60)
        return std::nullopt;
    if (c.second == 60) c.second = 59;  // a leap second counts as the second before it
    return c;
}

}  // namespace

int64_t now_epoch_secs() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // A clock set before the epoch is clamped to 0, so callers never see a negative now.
    return s < 0 ? 0 : s;
}

int64_t civil_as_utc(const CivilTime& c) {
    // Reads the fields as UTC and leaves offsets to the callers: hour 1, minute 2, second 3 on day
    // 0 gives 3723.
    return days_from_civil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

std::optional<int64_t> parse_rfc3339(std::string_view s) {
    size_t pos = 0;
    auto c = parse_civil(s, pos, "Tt ");
    if (!c) return std::nullopt;
    if (pos < s.size() && s[pos] == '.') {
        // Fractional seconds may have any number of digits but are dropped; a dot with no digit
        // after it fails.
        const size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
    }
    // An offset or Z is required, so a time without one fails here.
    if (pos >= s.size()) return std::nullopt;
    int64_t offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        auto oh = digits(s, pos, 2);
        if (!oh || !expect(s, pos, ':')) return std::nullopt;
        auto om = digits(s, pos, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        // "+02:00" gives 7200. The local fields run 7200 s ahead of UTC, so the offset is
        // subtracted below.
        offset = sign * (*oh * 3600 + *om * 60);
    } else {
        return std::nullopt;
    }
    // Trailing text of any kind makes the whole parse fail.
    if (pos != s.size()) return std::nullopt;
    return civil_as_utc(*c) - offset;
}

std::optional<CivilTime> parse_naive_datetime(std::string_view text) {
    size_t pos = 0;
    auto c = parse_civil(text, pos, "T");
    // Allows no fraction and no offset; the result stays a wall time for local_instants to place.
    if (!c || pos != text.size()) return std::nullopt;
    return c;
}

std::vector<int64_t> local_instants(const CivilTime& c) {
    const int64_t wall = civil_as_utc(c);
    std::set<int64_t> offsets, out;
    // The offsets in force a day on either side of the wall time cover both sides of any
    // transition near it.
    for (const int64_t probe : {wall - 86400, wall, wall + 86400})
        if (auto tm = local_tm_of(probe)) offsets.insert(tm->tm_gmtoff);
    for (const int64_t off : offsets) {
        const auto tm = local_tm_of(wall - off);
        if (!tm) continue;
        const CivilTime back{tm->tm_year + 1900LL, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec};
        // Keeps an offset only if wall minus it maps back to the same wall time. In a skipped hour
        // no offset does, so the list is empty; in a repeated hour two do, so both instants come
        // back in ascending order.
        if (civil_as_utc(back) == wall) out.insert(wall - off);
    }
    return {out.begin(), out.end()};
}

std::string relative_time(int64_t then, int64_t now) {
    int64_t delta = 0;
    // If now minus then overflows, a very negative then is the far past and saturates to
    // INT64_MAX, while a very positive then is the future and gives 0.
    if (__builtin_sub_overflow(now, then, &delta)) delta = then < 0 ? INT64_MAX : 0;
    // Future times read as "0s ago".
    if (delta < 0) delta = 0;
    struct Row {
        int64_t below, divisor;
        const char* unit;
    };
    static constexpr Row rows[] = {{60, 1, "s"},           {3600, 60, "m"},         {86400, 3600, "h"},
                                   {604800, 86400, "d"},   {2592000, 604800, "w"},  {31536000, 2592000, "mo"},
                                   {INT64_MAX, 31536000, "y"}};
    for (const Row& r : rows) {
        // The first row whose bound exceeds delta picks the unit: 7200 is below 86400, so
        // 7200/3600 gives "2h ago". A month counts as 30 days and a year as 365.
        if (delta < r.below || r.below == INT64_MAX) return fmt::format("{}{} ago", delta / r.divisor, r.unit);
    }
    return "0s ago";  // not reached
}

std::string_view zone_label(int64_t utc_offset_secs) {
    // Only these two exact offsets get their own labels; every other offset yields "PT".
    if (utc_offset_secs == -28800) return "PST";
    if (utc_offset_secs == -25200) return "PDT";
    return "PT";
}

std::string format_timestamp(int64_t epoch_secs) {
    const std::tm tm = local_tm(epoch_secs);
    // The label comes from the offset at that very instant, so times on either side of a
    // transition get different labels.
    return strftime_text(tm, "%Y-%m-%d %H:%M:%S") + " " + std::string(zone_label(tm.tm_gmtoff));
}

std::string format_timestamp() { return format_timestamp(now_epoch_secs()); }

std::string format_local(int64_t epoch_secs, const char* format) { return strftime_text(local_tm(epoch_secs), format); }

std::string format_local_rfc3339(int64_t epoch_secs) {
    const auto local = local_tm_of(epoch_secs);
    // Without a local conversion, the bare epoch number is returned instead of a timestamp.
    if (!local) return std::to_string(epoch_secs);
    const std::tm& tm = *local;
    const long off = tm.tm_gmtoff;
    // For an offset of -19800 s, mag is 330 minutes, written as "-05:30".
    const long mag = (off < 0 ? -off : off) / 60;  // whole minutes: RFC 3339 has no seconds offset
    return strftime_text(tm, "%Y-%m-%dT%H:%M:%S") + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', mag / 60, mag % 60);
}

std::string format_local_rfc3339() { return format_local_rfc3339(now_epoch_secs()); }

std::string format_utc_rfc3339(int64_t epoch_secs) {
    const std::time_t t = static_cast<std::time_t>(epoch_secs);
    std::tm tm{};
    // Uses the same numeric fallback as the local form when gmtime_r fails.
    if (::gmtime_r(&t, &tm) == nullptr) return std::to_string(epoch_secs);
    return strftime_text(tm, "%Y-%m-%dT%H:%M:%SZ");
}

std::string format_utc_rfc3339() { return format_utc_rfc3339(now_epoch_secs()); }

bool valid_civil_date(int64_t y, int m, int d) {
    // February gets a 29th day only in leap years: 2000 is one, and 1900 is not, being divisible
    // by 100 but not by 400.
    static constexpr int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= len[m - 1] + (m == 2 && leap ? 1 : 0);
}

int64_t days_from_civil(int64_t y, int m, int d) {
    // Counts years from March, so the leap day ends each computed year; for year 1970, month 1,
    // day 1, y becomes 1969.
    y -= m <= 2;
    // Rounds toward negative infinity for negative years, so each 400-year era starts on a
    // multiple of 400.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Gives the day of the March-based year: January, m 1, gives (153*10+2)/5, which is 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Shifts the count so the civil epoch is day 0: era 4, yoe 369 and doe 135080 give
    // 4*146097+135080-719468, which is 0.
    return era * 146097 + doe - 719468;
}

}  // namespace vyk
