#pragma once
// Timed reminders: the pulse file of a perch (one JSON array of {"epoch","message"} entries), its
// reading and writing under the file lock, the firing of due entries into the perch's own spool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messaging/delivery_clocks.h"
#include "sys/fd.h"
#include "sys/result.h"

namespace vyk {

struct AlarmEntry {
    int64_t epoch = 0;      // Unix second at which it falls due
    std::string message;    // reminder text, any UTF-8, may hold line breaks
    bool operator==(const AlarmEntry&) const = default;
};

// The largest pulse file its readers take (every reader's whole-file cap): a store that would make
// it larger is refused.
inline constexpr size_t kMaxPulseFileBytes = FILE_READ_LIMIT;

struct LoadedAlarms {
    std::vector<AlarmEntry> entries;
    std::optional<std::filesystem::file_time_type> mtime;  // none: missing or no metadata
};


// pulse_dir / "<id>.json".
std::filesystem::path pulse_file_for(std::string_view id);

// `moment` as local time with its offset, "%Y-%m-%dT%H:%M:%S%:z"; the decimal epoch when the
// moment cannot be represented.
std::string alarm_time_text(int64_t moment);

// The pulse-file text of `entries`: "[]" when empty, else the two-blank pretty form.
std::string render_pulse_file(const std::vector<AlarmEntry>& entries);
// The entries of a pulse-file text: objects with an in-range integer "epoch" and a string
// "message"; other elements (a doubled key included) are skipped. Nothing when the text is not
// a JSON array.
std::optional<std::vector<AlarmEntry>> parse_pulse_file(std::string_view text);

// Replaces `pulse_file` whole with `entries` (unique temporary, rename, flush); failures swallowed.
void write_back(const std::filesystem::path& pulse_file, const std::vector<AlarmEntry>& entries);
// The same, reporting the failed step.
Status write_pulse_file(const std::filesystem::path& pulse_file, const std::vector<AlarmEntry>& entries);
// The entries of `pulse_file` (empty when missing, unreadable or not one whole array) and its mtime.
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
// list is the truth: entries added meanwhile stay, entries gone from it are not fired; a file cut
// short or damaged gives the reminders read whole before the fault, and the cache's others), fires,
// and writes back exactly the entries it did not fire; `cache` becomes that list. A file no reader
// takes whole is set aside first (one line on stderr). A lock not had within `lock_wait` (or
// before a stop signal), or a file that cannot be read (a symbolic link: "<path>: is a symbolic
// link"), fires nothing, writes nothing and leaves `cache` as it was: the error says why.
Status drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                            const std::filesystem::path& pulse_file, FireBackoff& backoff,
                            std::chrono::milliseconds lock_wait = kPollLockWait);
Status drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                            const std::filesystem::path& pulse_file);

// Appends (`epoch`, `message`) to the pulse file of `id` under its lock; refused when the file
// would grow past `kMaxPulseFileBytes`, and when the lock is not had (`kLockWait`, or a stop
// signal), and when the file cannot be read (a symbolic link: "<path>: is a symbolic link"): then
// nothing changes. A file that no reader takes whole (cut short or damaged, too large, not a
// regular file) is renamed aside first with one line on stderr, and the reminders read whole from
// it are kept.
Status append_alarm(std::string_view id, int64_t epoch, const std::string& message);

// The earlier of now + `pulse_ms` and the second `next_epoch` (none: no reminder), on the
// monotonic clock; saturating at both ends.
std::chrono::steady_clock::time_point compute_loop_deadline(uint64_t pulse_ms, std::optional<int64_t> next_epoch);

// The set-aside copies of a pulse file ("<name>.corrupt-<epoch>", "-2", … when taken) that stood
// beside it when a poll last took its reminders: a name it has not seen means that another writer
// found the file damaged and replaced it, so the file alone may lack reminders the poll holds.
struct PulseAsides {
    std::set<std::string> names;
    bool unsettled = false;  // such a name was seen, and what the poll holds is not yet stored with the file
};

// The pulse file of a listening perch as last loaded; reloaded when its identity, size or
// modification time changes, and every few seconds anyway, since two writes within one clock tick
// can share a modification time. A file that no reader can take whole is renamed aside under its
// lock (one line on stderr), and the reminders read whole from it, with those held from earlier
// loads, are written anew, so that they and the reminders stored after it fire. Without the lock
// it is left for the next load. A whole file is the truth, unless a set-aside copy of it appeared
// since the last load (another writer replaced a damaged file we never saw): then the reminders
// held are kept with the file's (each once) and written anew under the lock. The folder is listed
// for that only when the file's identity changed. A missing file holds nothing. A file that cannot
// be read (a link) gives nothing and changes nothing: the reminders held wait.
class AlarmWatch {
public:
    explicit AlarmWatch(std::filesystem::path file) : file_(std::move(file)) {}

    std::vector<AlarmEntry>& entries();
    // The reminders as the last load (and any drain since) left them, without a look at the file:
    // for a caller that has just loaded them.
    const std::vector<AlarmEntry>& held() const { return entries_; }
    const std::filesystem::path& file() const { return file_; }
    // `drain_due_into_cache` of the reminders held, which also keeps them when the file it re-reads
    // under the lock was put in place of a damaged one since the last load; the watch then takes
    // the file as the drain left it, without a reload.
    Status drain_due(std::string_view target, FireBackoff& backoff, std::chrono::milliseconds lock_wait = kPollLockWait);
    // Why the last load left the file's reminders waiting: it cannot be read (a symbolic link is
    // never followed), or it could not be set aside without its lock; empty otherwise.
    const std::string& fault() const { return fault_; }

private:
    // The file changed under us by our own hand, under its lock: take its identity without a reload.
    void settle();

    struct Signature {
        uint64_t ino = 0;
        int64_t size = -1;
        int64_t sec = 0;
        long nsec = 0;
        bool operator==(const Signature&) const = default;
    };
    Signature signature() const;

    std::filesystem::path file_;
    std::vector<AlarmEntry> entries_;
    Signature sig_;
    bool loaded_ = false;
    std::chrono::steady_clock::time_point loaded_at_;
    std::string fault_;
    PulseAsides asides_;
};

}  // namespace vyk
