/*
 * Turns what a reminder is given into an epoch second and a body text. A spec starting with "+" is
 * parsed as an hour and minute offset, with every multiply and add checked for overflow, and then
 * added to the current time; any other spec is tried as RFC 3339 first, then as a naive local
 * date-time that must map to exactly one instant. The body comes from the joined words, else a
 * named file, else stdin. Files and stdin are read a little past the cap, so trailing line breaks
 * can be removed before the size is checked.
 */
#include "messaging/alarm_time.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "sys/fd.h"
#include "sys/time.h"
#include "sys/utf8.h"

namespace vyk {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view REL_EXPECTED = "expected +Nm, +Nh, or +NhMm";

// A decimal integer with an optional sign and nothing else, within signed 64 bits.
std::optional<int64_t> parse_i64(std::string_view s) {
    // An empty text, or a lone sign (refused below), is not a number.
    if (s.empty()) return std::nullopt;
    bool neg = false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return std::nullopt;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        const int d = s[i] - '0';
        // A negative number is built by subtracting digits, so "-12" goes 0, -1, -12 and the full
        // negative 64-bit range parses without overflow.
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, neg ? -d : d, &v)) return std::nullopt;
    }
    return v;
}

Result<int64_t> scaled(int64_t n, int64_t unit, std::string_view s) {
    int64_t out = 0;
    // The error shows the spec with its "+" again, for example "+9999999999999999h".
    if (__builtin_mul_overflow(n, unit, &out)) return fail(fmt::format("time spec '+{}' is out of range", s));
    return out;
}

}  // namespace

Result<int64_t> parse_relative_spec(std::string_view s) {
    // With an 'h', "1h30m" gives 1*3600 + 30*60 = 5400 and "2h" gives 7200. Signs are allowed on
    // each part, so "1h-30m" gives 1800.
    const size_t h = s.find('h');
    if (h != std::string_view::npos) {
        const auto hours = parse_i64(s.substr(0, h));
        if (!hours) return fail(fmt::format("invalid hours in '{}'", s));
        auto hsecs = scaled(*hours, 3600, s);
        if (!hsecs) return hsecs;
        const std::string_view rest = s.substr(h + 1);
        if (rest.empty()) return hsecs;
        if (rest.back() != 'm') return fail(fmt::format("unrecognized time spec '{}': {}", s, REL_EXPECTED));
        const auto minutes = parse_i64(rest.substr(0, rest.size() - 1));
        if (!minutes) return fail(fmt::format("invalid minutes in '{}'", s));
        auto msecs = scaled(*minutes, 60, s);
        if (!msecs) return msecs;
        int64_t sum = 0;
        if (__builtin_add_overflow(*hsecs, *msecs, &sum)) return fail(fmt::format("time spec '+{}' is out of range", s));
        return sum;
    }
    // Without an 'h', the text must end in 'm': "45m" gives 2700, while "45" is refused.
    if (s.empty() || s.back() != 'm') return fail(fmt::format("unrecognized time spec '+{}': {}", s, REL_EXPECTED));
    const auto minutes = parse_i64(s.substr(0, s.size() - 1));
    if (!minutes) return fail(fmt::format("invalid minutes in '{}'", s));
    return scaled(*minutes, 60, s);
}

Result<int64_t> parse_absolute_spec(std::string_view spec) {
    // An RFC 3339 time carries its own zone and wins over the local reading.
    if (auto t = parse_rfc3339(spec)) return *t;
    const auto c = parse_naive_datetime(spec);
    if (!c)
        return fail(fmt::format("unrecognized time spec '{}': expected ISO-8601 (2026-03-29T15:30:00) or relative "
                                "(+30m, +2h, +1h30m)",
                                spec));
    const auto instants = local_instants(*c);
    // Zero instants (a skipped local time) and two (a repeated one) both fail here.
    if (instants.size() != 1) return fail(fmt::format("ambiguous local datetime '{}'", spec));
    return instants.front();
}

Result<int64_t> parse_time_spec(std::string_view spec) {
    // The clock is read once, before parsing; an absolute spec does not use it.
    const int64_t now = now_epoch_secs();
    if (!spec.empty() && spec[0] == '+') {
        auto off = parse_relative_spec(spec.substr(1));
        if (!off) return off;
        int64_t at = 0;
        if (__builtin_add_overflow(now, *off, &at)) return fail(fmt::format("time spec '{}' is out of range", spec));
        return at;
    }
    return parse_absolute_spec(spec);
}

namespace {

// Read past the cap, for the trailing line breaks that are removed before the cap is applied.
constexpr size_t kTrailingSlack = 4096;

std::string too_large(uint64_t bytes) {
    return fmt::format("NEW-ALARM-INVALID: message too large: {} bytes (at most {})", bytes, kMaxAlarmMessageBytes);
}

// Removes CR and LF in any order, so "hi\r\n\n" becomes "hi".
void trim_trailing_newlines(std::string& s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

bool blank(std::string_view s) {
    // Cast to unsigned char so bytes above 127 are never passed to isspace as negative values.
    for (unsigned char c : s)
        if (!std::isspace(c)) return false;
    return true;
}

}  // namespace

Result<std::string> resolve_body(const std::vector<std::string>& message,
                                 const std::optional<fs::path>& message_file) {
    std::string joined;
    for (size_t i = 0; i < message.size(); ++i) {
        if (i) joined += ' ';
        joined += message[i];
    }
    // Words that hold anything but whitespace are used as they are, with no trimming, and only the
    // cap is checked.
    if (!blank(joined)) {
        if (joined.size() > kMaxAlarmMessageBytes) return fail(too_large(joined.size()));
        return joined;
    }
    constexpr const char* not_utf8 = "stream did not contain valid UTF-8";
    if (message_file) {
        const std::string shown = message_file->native();
        // A file the user names may be a pipe ("<(…)", /dev/stdin): it is read as it comes.
        FileRead r = read_whole_file(
            message_file->c_str(),
            {.limit = kMaxAlarmMessageBytes + kTrailingSlack, .follow_links = true, .regular_only = false});
        // EFBIG is taken to mean the file ran past the read limit, so it is reported as too large
        // without a byte count.
        if (r.error == EFBIG)
            return fail(fmt::format("NEW-ALARM-INVALID: message too large: message file {} holds more than {} bytes",
                                    shown, kMaxAlarmMessageBytes));
        if (r.error) return fail(fmt::format("NEW-ALARM-INVALID: cannot read message file {}: {}", shown, std::strerror(r.error)));
        std::string text = std::move(r.bytes);
        // UTF-8 validity is checked on the text as read, before trailing line breaks are removed.
        if (!is_valid_utf8(text)) return fail(fmt::format("NEW-ALARM-INVALID: cannot read message file {}: {}", shown, not_utf8));
        trim_trailing_newlines(text);
        // A file holding only line breaks ends up empty here and is refused.
        if (text.empty()) return fail(fmt::format("NEW-ALARM-INVALID: message file {} is empty", shown));
        if (text.size() > kMaxAlarmMessageBytes) return fail(too_large(text.size()));
        return text;
    }
    uint64_t total = 0;
    auto input = read_all(STDIN_FILENO, kMaxAlarmMessageBytes + kTrailingSlack, &total);
    if (!input) return fail(fmt::format("NEW-ALARM-INVALID: stdin read failed: {}", input.error()));
    // `total` counts every byte that arrived, while the input keeps only up to the limit, so a
    // larger total means stdin overflowed; the error reports the full count.
    if (total > input->size()) return fail(too_large(total));
    std::string text = std::move(*input);
    if (!is_valid_utf8(text)) return fail(fmt::format("NEW-ALARM-INVALID: stdin read failed: {}", not_utf8));
    trim_trailing_newlines(text);
    if (text.empty())
        return fail("NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin.");
    if (text.size() > kMaxAlarmMessageBytes) return fail(too_large(text.size()));
    return text;
}

bool is_msys_mangled(std::string_view text) {
    for (std::string_view p : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"})
        if (text.substr(0, p.size()) == p) return true;
    // Past the fixed prefixes, only a drive-letter form such as "C:/…" can qualify; "D:/work/x"
    // matches none of the checks below and returns false.
    if (text.size() < 3 || !std::isalpha(static_cast<unsigned char>(text[0])) || text[1] != ':' || text[2] != '/')
        return false;
    const std::string_view rest = text.substr(3);
    // This prefix is compared with case kept; the markers after it are searched case-insensitively
    // anywhere in the rest.
    if (rest.substr(0, 18) == "Program Files/Git/") return true;
    std::string lower(rest);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("vqd-") != std::string::npos || lower.find("/qel:") != std::string::npos ||
           lower.find("/claude") != std::string::npos;
}

}  // namespace vyk
