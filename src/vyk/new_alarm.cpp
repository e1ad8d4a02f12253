/*
 * Stores timed reminders per agent id and fires them when due. Each id's pulse file is a JSON
 * array of {epoch, message}. append_alarm adds to it under the file's lock. drain_due_into_cache
 * fires due entries by spooling a message to the target, under the same lock, and writes the rest
 * back. Time specs are relative (+30m, +2h, +1h30m), RFC 3339 with a zone, or a local wall time
 * that must map to exactly one instant. FireBackoff remembers failed (epoch, message) pairs, so a
 * failing reminder is retried at most once a minute and reported only the first time.
 */
#include "vyk/new_alarm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "common/fatal.h"
#include "common/fd.h"
#include "common/file_lock.h"
#include "common/id_validate.h"
#include "common/json.h"
#include "common/spool.h"
#include "common/time.h"
#include "common/trace.h"
#include "common/utf8.h"
#include "common/vykery.h"
#include "vyk/handlers.h"

namespace vyk {
namespace fs = std::filesystem;

// ---- clock and time texts ----

int64_t now_secs() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // A negative duration goes to fatal_stop. Its detail gives the distance before the epoch in
    // whole seconds.
    if (d.count() < 0) fatal_stop("System clock before UNIX epoch", std::to_string(-s) + "s before the epoch");
    return s;
}

fs::path pulse_file_for(std::string_view id) { return pulse_dir() / (std::string(id) + ".json"); }

// Renders local time with a numeric offset and falls back to the bare epoch number when conversion
// or formatting fails. tzset re-reads the zone on each call.
std::string alarm_time_text(int64_t moment) {
    ::tzset();
    const time_t t = static_cast<time_t>(moment);
    std::tm tm{};
    char buf[64];
    if (::localtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) == 0)
        return std::to_string(moment);
    // For example, tm_gmtoff 19800 gives a=19800, 19800/3600=5 and (1800)/60=30, so "+05:30". An
    // offset of -18000 gives "-05:00".
    const long off = tm.tm_gmtoff;
    const long a = off < 0 ? -off : off;
    return fmt::format("{}{}{:02}:{:02}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// ---- the pulse file ----

std::string render_pulse_file(const std::vector<AlarmEntry>& entries) {
    Json arr = Json::array();
    for (const auto& e : entries) {
        Json o = Json::object();
        o["epoch"] = e.epoch;
        o["message"] = e.message;
        arr.push_back(std::move(o));
    }
    return dump_pretty(arr, 2);
}

std::optional<std::vector<AlarmEntry>> parse_pulse_file(std::string_view text) {
    // A non-array yields nothing, which callers treat as corrupt. Elements lacking an integer
    // epoch or a string message are skipped one by one rather than failing the file.
    auto j = parse_json_strict(text);
    if (!j || !j->is_array()) return std::nullopt;
    std::vector<AlarmEntry> out;
    for (const auto& el : *j) {
        auto epoch = json_int(el, "epoch");
        auto message = json_string(el, "message");
        if (epoch && message) out.push_back({*epoch, std::move(*message)});
    }
    return out;
}

namespace {

// Missing and ok both give a usable list. Unreadable stops an append. Corrupt is set aside before
// a rewrite.
enum class FileState { missing, unreadable, corrupt, ok };

struct PulseRead {
    FileState state = FileState::missing;
    std::vector<AlarmEntry> entries;
};

PulseRead read_pulse(const fs::path& pulse_file) {
    const FileRead r = read_whole_file(pulse_file.c_str());
    // A missing file or parent is not an error: it reads as an empty list, so the first reminder
    // creates the file.
    if (!r.opened && (r.error == ENOENT || r.error == ENOTDIR)) return {};
    // Any other error, even after opening, leaves the entries untouched by readers that check the
    // state.
    if (r.error) return {FileState::unreadable, {}};
    // Invalid UTF-8 is treated as corrupt before JSON parsing is tried.
    if (!is_valid_utf8(r.bytes)) return {FileState::corrupt, {}};
    auto entries = parse_pulse_file(r.bytes);
    if (!entries) return {FileState::corrupt, {}};
    return {FileState::ok, std::move(*entries)};
}

void trace_line(const std::string& line) {
    if (trace_enabled()) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

Status write_pulse_file(const fs::path& pulse_file, const std::vector<AlarmEntry>& entries) {
    // The file is replaced atomically first. The fsync afterwards is best effort: failing to open
    // or sync still returns success.
    if (auto st = atomic_write_string(pulse_file, render_pulse_file(entries)); !st) return st;
    // Ask for the new content to reach the disk: reminders must survive a crash.
    const int fd = ::open(pulse_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    return {};
}

// Errors are dropped, and drain_due_into_cache replaces its cache with the remaining entries
// either way.
void write_back(const fs::path& pulse_file, const std::vector<AlarmEntry>& entries) {
    (void)write_pulse_file(pulse_file, entries);
}

// A missing file gives an empty result. The mtime is set only when readable, and an unreadable or
// corrupt file gives no entries because the read state is not kept.
LoadedAlarms load_with_mtime(const fs::path& pulse_file) {
    std::error_code ec;
    if (!fs::exists(pulse_file, ec)) return {};
    LoadedAlarms out;
    const auto mt = fs::last_write_time(pulse_file, ec);
    if (!ec) out.mtime = mt;
    out.entries = read_pulse(pulse_file).entries;
    return out;
}

// Only strictly future entries count, since due ones belong to draining. For example, now=100 and
// epochs {90, 150, 120} give 120, and an empty list gives nothing.
std::optional<int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries) {
    const int64_t now = now_secs();
    std::optional<int64_t> best;
    for (const auto& e : entries)
        if (e.epoch > now && (!best || e.epoch < *best)) best = e.epoch;
    return best;
}

// ---- firing ----

bool FireBackoff::may_try(const AlarmEntry& e, int64_t now) const {
    // Keyed by the (epoch, message) pair, so identical reminders share one record. After a failure
    // at 1000, a retry is allowed at 1060 but not at 1059.
    const auto it = last_failure_.find({e.epoch, e.message});
    return it == last_failure_.end() || now - it->second >= 60;
}

bool FireBackoff::failed(const AlarmEntry& e, int64_t now) {
    // try_emplace inserts only once and the assignment refreshes the time on later failures, so
    // true is returned only for the pair's first failure.
    const auto [it, first] = last_failure_.try_emplace({e.epoch, e.message}, now);
    it->second = now;
    return first;
}

bool FireBackoff::has_failed(const AlarmEntry& e) const { return last_failure_.count({e.epoch, e.message}) > 0; }

// Erasing lets the same pair start afresh if it appears again later.
void FireBackoff::succeeded(const AlarmEntry& e) { last_failure_.erase({e.epoch, e.message}); }

bool fire_alarm(const AlarmEntry& entry, std::string_view target, bool report_failure) {
    const std::string fired = alarm_time_text(now_secs());
    const std::string target_text = alarm_time_text(entry.epoch);
    trace_line(fmt::format("[FIRE] epoch={} target={} message={}", entry.epoch, target_text, entry.message));
    // The body carries both the intended time and the actual firing time in local text, so a late
    // firing is visible to the reader.
    const std::string body = fmt::format("TIMED PULSE (target={}; fired={}): {}", target_text, fired, entry.message);
    std::optional<std::string> error;
    // When run_guarded reports the call did not finish, that counts as a failure and is reported
    // with a distinct PANIC line. A spool error is reported as ERROR.
    const bool completed = run_guarded([&] {
        const auto st = spool_message(target, target, body, vykery_dir());
        if (!st) error = st.error();
    });
    if (!completed) {
        if (report_failure) std::fprintf(stderr, "[FIRE-PANIC] %.*s: %s\n", static_cast<int>(target.size()),
                                         target.data(), "spool write aborted");
        return false;
    }
    if (error) {
        if (report_failure)
            std::fprintf(stderr, "[FIRE-ERROR] spool write failed for %.*s: %s\n", static_cast<int>(target.size()),
                         target.data(), error->c_str());
        return false;
    }
    trace_line(fmt::format("[FIRE] spooled to {}", target));
    return true;
}

// Future entries and those still backing off are kept in their order. Due entries are fired and
// kept only if firing fails.
FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target,
                               FireBackoff& backoff) {
    const int64_t now = now_secs();
    FireResult out;
    for (const auto& e : entries) {
        if (e.epoch > now || !backoff.may_try(e, now)) {
            out.remaining.push_back(e);
            continue;
        }
        // has_failed is read before failed is recorded, so only the pair's first failure prints.
        // For example, a failure at 1000 prints, the entry is skipped at 1030, and it is retried
        // silently at 1060.
        if (fire_alarm(e, target, /*report_failure=*/!backoff.has_failed(e))) {
            backoff.succeeded(e);
            ++out.fired;
        } else {
            backoff.failed(e, now);
            out.remaining.push_back(e);
        }
    }
    return out;
}

FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target) {
    // A fresh backoff means every due entry is tried and every failure reported.
    FireBackoff once;
    return fire_expired_inline(entries, target, once);
}

namespace {

std::string render_cache(const std::vector<AlarmEntry>& cache) {
    std::string out = "[";
    for (size_t i = 0; i < cache.size(); ++i) {
        if (i) out += ", ";
        // The message is JSON-encoded so quotes and line breaks keep each trace on one line.
        out += fmt::format("({}, {})", cache[i].epoch, dump_compact(Json(cache[i].message)));
    }
    return out + "]";
}

}  // namespace

void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target, const fs::path& pulse_file,
                          FireBackoff& backoff) {
    trace_line(fmt::format("[DRAIN-DEBUG] called with {} entries", cache.size()));
    // Both early returns avoid taking the file lock when the cached list shows nothing due.
    if (cache.empty()) {
        trace_line("[DRAIN-DEBUG] cache empty, returning early");
        return;
    }
    const int64_t now = now_secs();
    trace_line(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}", now, render_cache(cache)));
    bool any_due = false;
    // This check uses the cache alone, and the file is consulted only after the lock is taken.
    for (const auto& e : cache) any_due = any_due || (e.epoch <= now && backoff.may_try(e, now));
    if (!any_due) {
        trace_line(fmt::format("[DRAIN-DEBUG] fired=0, remaining={}", cache.size()));
        return;
    }
    // The lock object lives until return, covering the read, the firing and the write-back, so an
    // append_alarm on the same file cannot slip in between.
    const auto lock = FileLock::for_file(pulse_file);
    PulseRead file = read_pulse(pulse_file);
    // The file is the truth when it holds a list: a reminder added since our last load stays,
    // and one already fired by another reader is not fired again.
    const std::vector<AlarmEntry>& source = file.state == FileState::ok ? file.entries : cache;
    FireResult r = fire_expired_inline(source, target, backoff);
    trace_line(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}", r.fired, r.remaining.size()));
    // The file is rewritten only when something fired, so failures alone leave it untouched. When
    // the file was missing, this write creates it from the cache's remainder.
    if (r.fired > 0) {
        // A corrupt file is moved aside before being overwritten, so its content is not lost.
        if (file.state == FileState::corrupt) (void)set_aside_corrupt(pulse_file);
        write_back(pulse_file, r.remaining);
    }
    // The cache takes the remainder, which includes entries found only in the file.
    cache = std::move(r.remaining);
}

void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target, const fs::path& pulse_file) {
    // One static backoff serves every call in the process, so a failing reminder is throttled
    // across repeated drains.
    static FireBackoff backoff;
    drain_due_into_cache(cache, target, pulse_file, backoff);
}

// ---- scheduling ----

namespace {

constexpr std::string_view REL_EXPECTED = "expected +Nm, +Nh, or +NhMm";

// A decimal integer with an optional sign and nothing else, within signed 64 bits.
std::optional<int64_t> parse_i64(std::string_view s) {
    // Negative values accumulate downward, so "-9223372036854775808" parses even though its
    // magnitude exceeds the positive range.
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
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, neg ? -d : d, &v)) return std::nullopt;
    }
    return v;
}

Result<int64_t> scaled(int64_t n, int64_t unit, std::string_view s) {
    int64_t out = 0;
    if (__builtin_mul_overflow(n, unit, &out)) return fail(fmt::format("time spec '+{}' is out of range", s));
    return out;
}

}  // namespace

// Takes the spec without its '+'. Signs are accepted in each part by parse_i64. For example,
// "1h30m" gives 3600+1800=5400, "2h" gives 7200, "90m" gives 5400, and "1h-30m" gives 1800.
Result<int64_t> parse_relative_spec(std::string_view s) {
    const size_t h = s.find('h');
    if (h != std::string_view::npos) {
        const auto hours = parse_i64(s.substr(0, h));
        if (!hours) return fail(fmt::format("invalid hours in '{}'", s));
        auto hsecs = scaled(*hours, 3600, s);
        if (!hsecs) return hsecs;
        const std::string_view rest = s.substr(h + 1);
        if (rest.empty()) return hsecs;
        // Text after the hours must end in 'm', so "1h30" is rejected.
        if (rest.back() != 'm') return fail(fmt::format("unrecognized time spec '{}': {}", s, REL_EXPECTED));
        const auto minutes = parse_i64(rest.substr(0, rest.size() - 1));
        if (!minutes) return fail(fmt::format("invalid minutes in '{}'", s));
        auto msecs = scaled(*minutes, 60, s);
        if (!msecs) return msecs;
        int64_t sum = 0;
        if (__builtin_add_overflow(*hsecs, *msecs, &sum)) return fail(fmt::format("time spec '+{}' is out of range", s));
        return sum;
    }
    // With no 'h', the whole spec must be minutes. An empty spec, from a bare "+", fails here.
    if (s.empty() || s.back() != 'm') return fail(fmt::format("unrecognized time spec '+{}': {}", s, REL_EXPECTED));
    const auto minutes = parse_i64(s.substr(0, s.size() - 1));
    if (!minutes) return fail(fmt::format("invalid minutes in '{}'", s));
    return scaled(*minutes, 60, s);
}

namespace {

struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
};

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view s, size_t& pos, size_t n) {
    // Takes exactly n digits with no sign, and advances pos only on success.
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

// "YYYY-MM-DDTHH:MM:SS" at the start of `s`, fields range-checked; `pos` left after it.
std::optional<Civil> parse_civil(std::string_view s, size_t& pos, bool lower_t_ok) {
    // A lowercase 't' separator is allowed only when lower_t_ok is set, which is the RFC 3339
    // path.
    Civil c{};
    auto y = digits(s, pos, 4);
    if (!y || !expect(s, pos, '-')) return std::nullopt;
    auto mo = digits(s, pos, 2);
    if (!mo || !expect(s, pos, '-')) return std::nullopt;
    auto d = digits(s, pos, 2);
    if (!d || pos >= s.size() || !(s[pos] == 'T' || (lower_t_ok && s[pos] == 't'))) return std::nullopt;
    ++pos;
    auto h = digits(s, pos, 2);
    if (!h || !expect(s, pos, ':')) return std::nullopt;
    auto mi = digits(s, pos, 2);
    if (!mi || !expect(s, pos, ':')) return std::nullopt;
    auto se = digits(s, pos, 2);
    if (!se) return std::nullopt;
    c = {*y, *mo, *d, *h, *mi, *se};
    if (!valid_civil_date(c.year, c.month, c.day) || c.hour > 23 || c.minute > 59 || c.second > 60)
        return std::nullopt;
    if (c.second == 60) c.second = 59;  // a leap second counts as the second before it
    return c;
}

int64_t civil_as_utc(const Civil& c) {
    return days_from_civil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

// RFC 3339 with a zone designator; fractional seconds dropped.
std::optional<int64_t> parse_rfc3339(std::string_view s) {
    // Fractional digits are skipped, not rounded. "2026-03-29T10:00:00.9+02:00" gives the civil
    // value minus 7200, which is 08:00:00 UTC.
    size_t pos = 0;
    auto c = parse_civil(s, pos, true);
    if (!c) return std::nullopt;
    if (pos < s.size() && s[pos] == '.') {
        const size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
    }
    // A missing zone yields nothing here, which lets parse_absolute_spec try local time.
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
        offset = sign * (*oh * 3600 + *om * 60);
    } else {
        return std::nullopt;
    }
    // Anything after the zone rejects the whole spec.
    if (pos != s.size()) return std::nullopt;
    return civil_as_utc(*c) - offset;
}

// Every instant whose local wall clock reads `wall` (the wall time as if it were UTC seconds).
std::set<int64_t> local_instants(int64_t wall) {
    ::tzset();
    // Collects the offsets in effect a day before, at and after the wall value, then keeps each
    // candidate wall-off whose local reading converts back to exactly the wall value.
    std::set<int64_t> offsets, out;
    for (const int64_t probe : {wall - 86400, wall, wall + 86400}) {
        const time_t t = static_cast<time_t>(probe);
        std::tm tm{};
        if (::localtime_r(&t, &tm)) offsets.insert(tm.tm_gmtoff);
    }
    for (const int64_t off : offsets) {
        const time_t t = static_cast<time_t>(wall - off);
        std::tm tm{};
        if (!::localtime_r(&t, &tm)) continue;
        const Civil back{tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
        // In a skipped hour no candidate converts back, so the set is empty. In a repeated hour
        // two candidates do, so it holds two.
        if (civil_as_utc(back) == wall) out.insert(wall - off);
    }
    return out;
}

}  // namespace

Result<int64_t> parse_absolute_spec(std::string_view spec) {
    if (auto t = parse_rfc3339(spec)) return *t;
    size_t pos = 0;
    const auto c = parse_civil(spec, pos, false);
    // The local form requires uppercase 'T' and nothing after the seconds.
    if (!c || pos != spec.size())
        return fail(fmt::format("unrecognized time spec '{}': expected ISO-8601 (2026-03-29T15:30:00) or relative "
                                "(+30m, +2h, +1h30m)",
                                spec));
    const auto instants = local_instants(civil_as_utc(*c));
    // Both the empty and the two-instant cases are refused here with the same "ambiguous" text.
    if (instants.size() != 1) return fail(fmt::format("ambiguous local datetime '{}'", spec));
    return *instants.begin();
}

Result<int64_t> parse_time_spec(std::string_view spec) {
    const int64_t now = now_secs();
    // A bare "+" reaches parse_relative_spec empty and fails there. Any other text is read as an
    // absolute time.
    if (!spec.empty() && spec[0] == '+') {
        auto off = parse_relative_spec(spec.substr(1));
        if (!off) return off;
        int64_t at = 0;
        // The current time is added with an overflow check, so "+" plus a huge count fails cleanly
        // instead of wrapping.
        if (__builtin_add_overflow(now, *off, &at)) return fail(fmt::format("time spec '{}' is out of range", spec));
        return at;
    }
    return parse_absolute_spec(spec);
}

namespace {

void trim_trailing_newlines(std::string& s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

bool blank(std::string_view s) {
    for (unsigned char c : s)
        if (!std::isspace(c)) return false;
    return true;
}

}  // namespace

// Sources are tried in order: positional words joined by single spaces, then the message file,
// then stdin. Positional text that is entirely white space falls through. Only the file and stdin
// texts lose their trailing CR and LF.
Result<std::string> resolve_body(const std::vector<std::string>& message,
                                 const std::optional<fs::path>& message_file) {
    std::string joined;
    for (size_t i = 0; i < message.size(); ++i) {
        if (i) joined += ' ';
        joined += message[i];
    }
    if (!blank(joined)) return joined;
    constexpr const char* not_utf8 = "stream did not contain valid UTF-8";
    if (message_file) {
        const std::string shown = message_file->native();
        FileRead r = read_whole_file(message_file->c_str());
        // Any read error, a missing file included, is reported with strerror.
        if (r.error) return fail(fmt::format("NEW-ALARM-INVALID: cannot read message file {}: {}", shown, std::strerror(r.error)));
        std::string text = std::move(r.bytes);
        if (!is_valid_utf8(text)) return fail(fmt::format("NEW-ALARM-INVALID: cannot read message file {}: {}", shown, not_utf8));
        trim_trailing_newlines(text);
        if (text.empty()) return fail(fmt::format("NEW-ALARM-INVALID: message file {} is empty", shown));
        return text;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        // Reads fd 0 to the end with no size limit, retrying on EINTR.
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(fmt::format("NEW-ALARM-INVALID: stdin read failed: {}", std::strerror(errno)));
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    if (!is_valid_utf8(text)) return fail(fmt::format("NEW-ALARM-INVALID: stdin read failed: {}", not_utf8));
    trim_trailing_newlines(text);
    if (text.empty())
        return fail("NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin.");
    return text;
}

bool is_msys_mangled(std::string_view text) {
    // Checks a few fixed prefixes first, then requires a drive form like "C:/", then looks for a
    // fixed install directory or, case-insensitively, a few fixed substrings. For example,
    // "C:/Program Files/Git/usr" matches, while "C:\x" does not.
    for (std::string_view p : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"})
        if (text.substr(0, p.size()) == p) return true;
    if (text.size() < 3 || !std::isalpha(static_cast<unsigned char>(text[0])) || text[1] != ':' || text[2] != '/')
        return false;
    const std::string_view rest = text.substr(3);
    if (rest.substr(0, 18) == "Program Files/Git/") return true;
    std::string lower(rest);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("vqd-") != std::string::npos || lower.find("/qel:") != std::string::npos ||
           lower.find("/claude") != std::string::npos;
}

Status append_alarm(std::string_view id, int64_t epoch, const std::string& message) {
    const fs::path file = pulse_file_for(id);
    // The lock object lives until return, so the read and rewrite happen under the same lock that
    // drain_due_into_cache takes.
    const auto lock = FileLock::for_file(file);
    PulseRead current = read_pulse(file);
    // Refusing here avoids writing a file that would drop entries that could not be read.
    if (current.state == FileState::unreadable) return fail("cannot read " + to_forward_slash(file));
    // A corrupt file reads as no entries, so after it is set aside the new file holds only this
    // reminder. Duplicates are never merged.
    if (current.state == FileState::corrupt) (void)set_aside_corrupt(file);
    current.entries.push_back({epoch, message});
    return write_pulse_file(file, current.entries);
}

}  // namespace vyk

namespace vyk {

int run_new_alarm(const std::string& self_id, const std::string& time_spec,
                  const std::optional<fs::path>& message_file, const std::vector<std::string>& message) {
    // Steps run in order, each printing its error and returning 1. The time is parsed before the
    // body is resolved, so a bad spec fails before stdin is read.
    if (auto v = validate_id(self_id); !v) {
        std::fprintf(stderr, "%s\n", v.error().token().c_str());
        return 1;
    }
    // A time already past is accepted, and the next drain fires it at once.
    const auto epoch = parse_time_spec(time_spec);
    if (!epoch) {
        std::fprintf(stderr, "%s\n", epoch.error().c_str());
        return 1;
    }
    const auto body = resolve_body(message, message_file);
    if (!body) {
        std::fprintf(stderr, "%s\n", body.error().c_str());
        return 1;
    }
    if (is_msys_mangled(*body)) {
        std::fprintf(stderr,
                     "NEW-ALARM-INVALID: message looks rewritten into a path by the shell: %s "
                     "(pass it with --message-file or on stdin)\n",
                     body->c_str());
        return 1;
    }
    if (auto st = append_alarm(self_id, *epoch, *body); !st) {
        std::fprintf(stderr, "NEW-ALARM-INVALID: cannot store the reminder: %s\n", st.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace vyk

namespace vyk {

// Forwards the parsed command's fields to run_new_alarm and returns its exit code.
int handle(const cmd::NewAlarm& c) { return run_new_alarm(c.self_id, c.time_spec, c.message_file, c.message); }

}  // namespace vyk
