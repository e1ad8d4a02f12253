#pragma once
// Timed reminders: the pulse file of a perch (one JSON array of {"epoch","message"} entries), its
// reading and writing under the file lock, the firing of due entries into the perch's own spool,
// and the `new-alarm` command that schedules one (the moment, the reminder text, the checks).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vyk {

struct AlarmEntry {
    int64_t epoch = 0;      // Unix second at which it falls due
    std::string message;    // reminder text, any UTF-8, may hold line breaks
    bool operator==(const AlarmEntry&) const = default;
};

struct LoadedAlarms {
    std::vector<AlarmEntry> entries;
    std::optional<std::filesystem::file_time_type> mtime;  // none: missing or no metadata
};

// The current Unix second; a clock before 1970 stops with "System clock before UNIX epoch".
int64_t now_secs();

// pulse_dir / "<id>.json".
std::filesystem::path pulse_file_for(std::string_view id);

// `moment` as local time with its offset, "%Y-%m-%dT%H:%M:%S%:z"; the decimal epoch when the
// moment cannot be represented.
std::string alarm_time_text(int64_t moment);

// The pulse-file text of `entries`: "[]" when empty, else the two-blank pretty form.
std::string render_pulse_file(const std::vector<AlarmEntry>& entries);
// The entries of a pulse-file text: objects with an in-range integer "epoch" and a string
// "message"; other elements are skipped. Nothing when the text is not a JSON array.
std::optional<std::vector<AlarmEntry>> parse_pulse_file(std::string_view text);

// Replaces `pulse_file` whole with `entries` (unique temporary, rename, flush); failures swallowed.
void write_back(const std::filesystem::path& pulse_file, const std::vector<AlarmEntry>& entries);
// The same, reporting the failed step.
Status write_pulse_file(const std::filesystem::path& pulse_file, const std::vector<AlarmEntry>& entries);
// The entries of `pulse_file` (empty when missing, unreadable or not an array) and its mtime.
LoadedAlarms load_with_mtime(const std::filesystem::path& pulse_file);

// The smallest epoch strictly after now, or none.
std::optional<int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries);

// Remembers reminders whose spool write failed: each is retried at most once a minute, and its
// failure line is printed at its first failure only.
class FireBackoff {
public:
    bool may_try(const AlarmEntry& e, int64_t now) const;
    bool has_failed(const AlarmEntry& e) const;
    // Records a failure at `now`; true when it is the entry's first.
    bool failed(const AlarmEntry& e, int64_t now);
    void succeeded(const AlarmEntry& e);

private:
    std::map<std::pair<int64_t, std::string>, int64_t> last_failure_;
};

// Spools "TIMED PULSE (target={}; fired={}): {}" into `target`'s spool with `target` as sender
// and reports the outcome on stderr; returns whether the row was stored. `report_failure` false
// keeps a repeated failure quiet.
bool fire_alarm(const AlarmEntry& entry, std::string_view target, bool report_failure = true);

struct FireResult {
    std::vector<AlarmEntry> remaining;  // not yet due, or due but not stored (kept for a retry)
    uint64_t fired = 0;
};
// Fires every due entry in order; the others, and the ones whose spool write failed, remain.
FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target,
                               FireBackoff& backoff);
FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target);

// Fires what is due. Under the pulse file's lock it re-reads the file (when it holds a list, that
// list is the truth: entries added meanwhile stay, entries gone from it are not fired), fires,
// and writes back exactly the entries it did not fire; `cache` becomes that list.
void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                          const std::filesystem::path& pulse_file, FireBackoff& backoff);
void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                          const std::filesystem::path& pulse_file);

// ---- scheduling (`new-alarm`) ----

// "+<rel>" relative to now, else an absolute date-time; errors carry their own texts.
Result<int64_t> parse_time_spec(std::string_view spec);
// The offset in seconds of the text after "+": "Nm", "Nh" or "NhMm" (signed counts allowed).
Result<int64_t> parse_relative_spec(std::string_view s);
// RFC 3339 with a zone, or "%Y-%m-%dT%H:%M:%S" read as local time (refused when the local time
// is skipped or repeated by a clock change).
Result<int64_t> parse_absolute_spec(std::string_view spec);
// The words joined by blanks when they hold more than whitespace, else the message file, else
// standard input (trailing CR/LF removed from the last two).
Result<std::string> resolve_body(const std::vector<std::string>& message,
                                 const std::optional<std::filesystem::path>& message_file);
// True when a path-converting shell has turned a leading-"/" text into a Windows path.
bool is_msys_mangled(std::string_view text);

// Appends (`epoch`, `message`) to the pulse file of `id` under its lock. A file that exists but
// does not parse is renamed aside first.
Status append_alarm(std::string_view id, int64_t epoch, const std::string& message);

// The `new-alarm` command: checks the id, the time and the text, stores the entry. Prints nothing
// on success (0); every refusal is one line on stderr (1).
int run_new_alarm(const std::string& self_id, const std::string& time_spec,
                  const std::optional<std::filesystem::path>& message_file, const std::vector<std::string>& message);

}  // namespace vyk
