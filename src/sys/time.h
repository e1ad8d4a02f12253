#pragma once
// The clock and every time text: short ages for people, the labelled local form of perch records,
// and the RFC 3339 forms (local with its offset, UTC with "Z") with their one parser. Times are
// Unix seconds, signed 64-bit. Every call reads the time zone afresh (TZ), so a change inside the
// process takes effect at the next call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyk {

// Whole seconds since the epoch now; 0 when the clock stands before 1970.
int64_t now_epoch_secs();

// The age of `then` at `now`: "{}s ago", "{}m ago", "{}h ago", "{}d ago", "{}w ago", "{}mo ago"
// or "{}y ago" (a month is 30 days, a year 365); a `then` after `now` counts as "0s ago".
std::string relative_time(int64_t then, int64_t now);

// The zone label of a local offset from UTC in seconds (east positive): "PST" for -28800,
// "PDT" for -25200, "PT" for every other offset.
std::string_view zone_label(int64_t utc_offset_secs);

// The local time of `epoch_secs` as "%Y-%m-%d %H:%M:%S", a blank and its zone label, e.g.
// "2026-07-01 18:00:00 PDT". The form of `started` in perch records and registry rows.
std::string format_timestamp(int64_t epoch_secs);
std::string format_timestamp();  // of now

// The local time of `epoch_secs` formatted by strftime `format` ("%:z" is not supported there).
std::string format_local(int64_t epoch_secs, const char* format);

// "%Y-%m-%dT%H:%M:%S" in local time followed by the offset as "+hh:mm" or "-hh:mm"; the decimal
// number when the moment has no local time.
std::string format_local_rfc3339(int64_t epoch_secs);
std::string format_local_rfc3339();  // of now

// Days since 1970-01-01 of the proleptic Gregorian date `y`-`m`-`d` (m 1..12).
int64_t days_from_civil(int64_t y, int m, int d);
// Whether `y`-`m`-`d` is a real date of the proleptic Gregorian calendar.
bool valid_civil_date(int64_t y, int m, int d);

// "%Y-%m-%dT%H:%M:%SZ" in UTC; the decimal number when the moment has no calendar date.
std::string format_utc_rfc3339(int64_t epoch_secs);
std::string format_utc_rfc3339();  // of now

// A calendar date and wall-clock time without a zone.
struct CivilTime {
    int64_t year = 1970;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
// The Unix seconds of `c` read as UTC.
int64_t civil_as_utc(const CivilTime& c);

// Unix seconds of an RFC 3339 date-time: "T", "t" or a blank between date and time, an optional
// fraction (dropped), then "Z", "z" or "+hh:mm"/"-hh:mm". A leap second counts as the second
// before it. Nothing when the text is anything else or names no real date.
std::optional<int64_t> parse_rfc3339(std::string_view text);

// Exactly "YYYY-MM-DDTHH:MM:SS" (upper-case "T", no zone), fields range-checked; a leap second
// counts as the second before it.
std::optional<CivilTime> parse_naive_datetime(std::string_view text);
// Every instant at which the local wall clock reads `c`, ascending: none when a clock change
// skips it, two when one repeats it.
std::vector<int64_t> local_instants(const CivilTime& c);

}  // namespace vyk
