#include "messaging/pulse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "messaging/spool.h"
#include "perch/paths.h"
#include "sys/atomic_file.h"
#include "sys/dir_anchor.h"
#include "sys/dirs.h"
#include "sys/fatal.h"
#include "sys/fd.h"
#include "sys/file_lock.h"
#include "sys/json.h"
#include "sys/output.h"
#include "sys/time.h"
#include "sys/trace.h"
#include "sys/utf8.h"

namespace vyk {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

fs::path pulse_file_for(std::string_view id) { return pulse_dir() / (std::string(id) + ".json"); }

std::string alarm_time_text(int64_t moment) { return format_local_rfc3339(moment); }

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

namespace {

// The reminders among the elements of a pulse file: objects with an in-range integer "epoch"
// and a string "message" of UTF-8; the others are skipped.
std::vector<AlarmEntry> entries_of(const Json& elements) {
    std::vector<AlarmEntry> out;
    for (const auto& el : elements) {
        auto epoch = json_int(el, "epoch");
        auto message = json_string(el, "message");
        if (epoch && message && is_valid_utf8(*message)) out.push_back({*epoch, std::move(*message)});
    }
    return out;
}

}  // namespace

std::optional<std::vector<AlarmEntry>> parse_pulse_file(std::string_view text) {
    // Each element is read on its own: one bad reminder (a doubled key) is skipped, not the file.
    auto j = parse_json_array_per_element(text);
    if (!j) return std::nullopt;
    return entries_of(*j);
}

namespace {

// `unusable`: no reader will ever take it as it is (over the cap, or not a regular file).
// `corrupt`: not one whole JSON array of UTF-8 text (cut short, damaged, trailing text); its
// `entries` are the reminders read whole before the fault.
enum class FileState { missing, unreadable, unusable, corrupt, ok };

struct PulseRead {
    FileState state = FileState::missing;
    std::vector<AlarmEntry> entries;
    int error = 0;                // the read's errno when unreadable or unusable
    bool began_as_array = false;  // corrupt: the text opens as an array
};

// Never through a link: a link there would hand this perch another's reminders (fired as its own)
// or a file elsewhere.
PulseRead read_pulse(const fs::path& pulse_file) {
    const FileRead r = read_whole_file(pulse_file.c_str(), {.limit = kMaxPulseFileBytes});
    if (!r.opened && (r.error == ENOENT || r.error == ENOTDIR)) return {};
    if (r.error == EFBIG || (r.opened && (r.error == EINVAL || r.error == EISDIR)))
        return {FileState::unusable, {}, r.error};
    if (r.error) return {FileState::unreadable, {}, r.error};
    JsonArrayPrefix read = parse_json_array_prefix(r.bytes);
    const bool whole = read.whole && is_valid_utf8(r.bytes);
    return {whole ? FileState::ok : FileState::corrupt, entries_of(read.elements), 0, read.began_as_array};
}

// Why no reader takes the file as it is.
std::string why_set_aside(const PulseRead& file) {
    if (file.state == FileState::unusable)
        return file.error == EFBIG ? fmt::format("it is larger than {} bytes", kMaxPulseFileBytes)
                                   : std::string("it is not a regular file");
    if (!file.began_as_array) return "it is not a JSON array of reminders";
    const size_t n = file.entries.size();
    if (n == 0) return "it is cut short or damaged before its first whole reminder";
    return fmt::format("it is cut short or damaged; the {} whole reminder{} before that {} kept", n, n == 1 ? "" : "s",
                       n == 1 ? "is" : "are");
}

// A pulse file that no reader takes whole would silence the perch's reminders for good, or
// refuse every new one: it is kept aside for the user, said so in one line (`why`), and `text`
// (the reminders read whole from it and those still held) is written in its place; without
// `text` the file goes. The damaged file is linked aside and stays at its name until the new one
// is renamed over it: a kill or a failed write between the two leaves it for the next reader to
// salvage again, never the name empty while what it held lives only in a killed process. The
// caller holds the file's lock. The error is the write's.
Status replace_damaged_pulse_file(const fs::path& pulse_file, const std::string& why,
                                  const std::optional<std::string>& text) {
    const auto kept = keep_corrupt_aside(pulse_file);
    if (kept)
        write_stderr(fmt::format("reminders: the pulse file {} cannot be read ({}); set aside as {}\n",
                                 to_forward_slash(pulse_file), why, to_forward_slash(kept->path)));
    else
        write_stderr(fmt::format("reminders: the pulse file {} cannot be read ({}): {}\n", to_forward_slash(pulse_file),
                                 why, kept.error()));
    if (!text) {
        if (kept && kept->still_in_place) (void)::unlink(pulse_file.c_str());
        return {};
    }
    if (auto st = atomic_write_string(pulse_file, *text); !st) return st;
    // Ask for the new content to reach the disk: reminders must survive a crash.
    if (auto fd = open_fd(pulse_file, O_RDONLY)) (void)::fsync(fd->get());
    return {};
}

// Why an unreadable pulse file gives nothing: "<path>: is a symbolic link" for a link, else the
// system's reason. Nothing is written there either (a write-back would replace the link).
std::string unreadable_text(const fs::path& pulse_file, const PulseRead& file) {
    if (file.error == ELOOP) return to_forward_slash(pulse_file) + ": is a symbolic link";
    return fmt::format("cannot read {}: {}", to_forward_slash(pulse_file), std::strerror(file.error));
}

// The reminders of a damaged file, and those of the cache it no longer holds: an accepted
// reminder is never lost by a later fault of the file (fired twice at worst).
std::vector<AlarmEntry> salvage_with_cache(std::vector<AlarmEntry> salvaged, const std::vector<AlarmEntry>& cache) {
    for (const auto& e : cache)
        if (std::find(salvaged.begin(), salvaged.end(), e) == salvaged.end()) salvaged.push_back(e);
    return salvaged;
}

bool needs_setting_aside(const PulseRead& file) {
    return file.state == FileState::unusable || file.state == FileState::corrupt;
}

// The names of the set-aside copies of `pulse_file` in its folder (as `keep_corrupt_aside` names
// them); none when the folder cannot be listed. One listing of a small folder.
std::optional<std::set<std::string>> aside_names(const fs::path& pulse_file) {
    auto dir = open_regular(pulse_file.parent_path(), O_RDONLY | O_DIRECTORY);
    if (!dir) return dir.error() == ENOENT ? std::optional(std::set<std::string>{}) : std::nullopt;
    const std::string prefix = pulse_file.filename().string() + ".corrupt-";
    std::set<std::string> out;
    const auto listed = for_each_entry(dir->get(), [&](std::string_view entry) {
        if (entry.starts_with(prefix)) out.emplace(entry);
        return true;
    });
    if (!listed) return std::nullopt;
    return out;
}

bool any_new(const std::set<std::string>& now, const std::set<std::string>& known) {
    return std::any_of(now.begin(), now.end(), [&](const std::string& n) { return known.count(n) == 0; });
}

void trace_line(const std::string& line) {
    if (trace_enabled()) write_stderr(line + "\n");
}

}  // namespace

Status write_pulse_file(const fs::path& pulse_file, const std::vector<AlarmEntry>& entries) {
    if (auto st = atomic_write_string(pulse_file, render_pulse_file(entries)); !st) return st;
    // Ask for the new content to reach the disk: reminders must survive a crash.
    if (auto fd = open_fd(pulse_file, O_RDONLY)) (void)::fsync(fd->get());
    return {};
}

void write_back(const fs::path& pulse_file, const std::vector<AlarmEntry>& entries) {
    (void)write_pulse_file(pulse_file, entries);
}

LoadedAlarms load_with_mtime(const fs::path& pulse_file) {
    std::error_code ec;
    if (!fs::exists(pulse_file, ec)) return {};
    LoadedAlarms out;
    const auto mt = fs::last_write_time(pulse_file, ec);
    if (!ec) out.mtime = mt;
    PulseRead file = read_pulse(pulse_file);
    if (file.state == FileState::ok) out.entries = std::move(file.entries);
    return out;
}

std::optional<int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries) {
    const int64_t now = now_epoch_secs();
    std::optional<int64_t> best;
    for (const auto& e : entries)
        if (e.epoch > now && (!best || e.epoch < *best)) best = e.epoch;
    return best;
}

// ---- firing ----

bool FireBackoff::may_try(const AlarmEntry& e, int64_t now) const {
    const auto it = last_failure_.find({e.epoch, e.message});
    return it == last_failure_.end() || now - it->second >= 60;
}

bool FireBackoff::failed(const AlarmEntry& e, int64_t now) {
    const auto [it, first] = last_failure_.try_emplace({e.epoch, e.message}, now);
    it->second = now;
    return first;
}

bool FireBackoff::has_failed(const AlarmEntry& e) const { return last_failure_.count({e.epoch, e.message}) > 0; }

void FireBackoff::succeeded(const AlarmEntry& e) { last_failure_.erase({e.epoch, e.message}); }

bool fire_alarm(const AlarmEntry& entry, std::string_view target, bool report_failure) {
    const std::string fired = alarm_time_text(now_epoch_secs());
    const std::string target_text = alarm_time_text(entry.epoch);
    trace_line(fmt::format("[FIRE] epoch={} target={} message={}", entry.epoch, target_text, entry.message));
    const std::string body = fmt::format("TIMED PULSE (target={}; fired={}): {}", target_text, fired, entry.message);
    std::optional<std::string> error;
    const bool completed = run_guarded([&] {
        const auto st = spool_message(target, target, body, vykery_dir());
        if (!st) error = st.error();
    });
    if (!completed) {
        if (report_failure) write_stderr(fmt::format("[FIRE-PANIC] {}: spool write aborted\n", target));
        return false;
    }
    if (error) {
        if (report_failure) write_stderr(fmt::format("[FIRE-ERROR] spool write failed for {}: {}\n", target, *error));
        return false;
    }
    trace_line(fmt::format("[FIRE] spooled to {}", target));
    return true;
}

FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target,
                               FireBackoff& backoff) {
    const int64_t now = now_epoch_secs();
    FireResult out;
    for (const auto& e : entries) {
        if (e.epoch > now || !backoff.may_try(e, now)) {
            out.remaining.push_back(e);
            continue;
        }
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
    FireBackoff once;
    return fire_expired_inline(entries, target, once);
}

namespace {

std::string render_cache(const std::vector<AlarmEntry>& cache) {
    std::string out = "[";
    for (size_t i = 0; i < cache.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("({}, {})", cache[i].epoch, dump_compact(Json(cache[i].message)));
    }
    return out + "]";
}

}  // namespace

namespace {

// The drain of `drain_due_into_cache`. With `asides` (the poll's watch), a whole file beside a
// set-aside copy not seen before was put in place of a damaged one by another writer: the cache
// is kept with it, and the list written anew. `taken` runs while the lock is still held, once the
// file holds what the cache now holds.
Status drain_locked(std::vector<AlarmEntry>& cache, std::string_view target, const fs::path& pulse_file,
                    FireBackoff& backoff, std::chrono::milliseconds lock_wait, PulseAsides* asides,
                    const std::function<void()>& taken) {
    trace_line(fmt::format("[DRAIN-DEBUG] called with {} entries", cache.size()));
    if (cache.empty()) {
        trace_line("[DRAIN-DEBUG] cache empty, returning early");
        return {};
    }
    const int64_t now = now_epoch_secs();
    trace_line(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}", now, render_cache(cache)));
    bool any_due = false;
    for (const auto& e : cache) any_due = any_due || (e.epoch <= now && backoff.may_try(e, now));
    if (!any_due) {
        trace_line(fmt::format("[DRAIN-DEBUG] fired=0, remaining={}", cache.size()));
        return {};
    }
    // Nothing fires without the lock: its write-back could lose a reminder stored meanwhile.
    // The cache stays as it is, and the next pass tries again.
    const auto lock = FileLock::for_file(pulse_file, lock_wait);
    if (!lock) {
        trace_line("[DRAIN-DEBUG] " + lock.error());
        return fail(lock.error());
    }
    PulseRead file = read_pulse(pulse_file);
    // Nothing can be written back where nothing can be read: the cache waits, as without the lock.
    if (file.state == FileState::unreadable) {
        trace_line("[DRAIN-DEBUG] " + unreadable_text(pulse_file, file));
        return fail(unreadable_text(pulse_file, file));
    }
    // Under the lock no other writer of ours sets a copy aside: the names go with the file just read.
    std::optional<std::set<std::string>> seen = asides ? aside_names(pulse_file) : std::nullopt;
    const bool replaced = file.state == FileState::ok && seen && any_new(*seen, asides->names);
    const bool aside = needs_setting_aside(file);
    const std::string why = aside ? why_set_aside(file) : std::string();
    // The file is the truth when it holds a list: a reminder added since our last load stays,
    // and one already fired by another reader is not fired again. Not when it replaced a damaged
    // file we never saw: what we hold was accepted before that, and stays.
    const size_t in_file = file.entries.size();
    const std::vector<AlarmEntry> source = file.state == FileState::ok && !replaced ? std::move(file.entries)
                                           : file.state == FileState::ok || file.state == FileState::corrupt
                                               ? salvage_with_cache(std::move(file.entries), cache)
                                               : cache;
    const bool file_lacks = replaced && source.size() != in_file;
    FireResult r = fire_expired_inline(source, target, backoff);
    trace_line(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}", r.fired, r.remaining.size()));
    bool stored = true;
    if (aside) {
        (void)replace_damaged_pulse_file(pulse_file, why, render_pulse_file(r.remaining));
        if (seen) seen = aside_names(pulse_file);  // our own copy is no other writer's
    } else if (r.fired > 0 || file_lacks) {
        stored = write_pulse_file(pulse_file, r.remaining).has_value();
    }
    cache = std::move(r.remaining);
    if (asides) {
        // Remembered once the file holds what we hold; else the next load or drain keeps them again.
        if (seen && stored) *asides = {std::move(*seen), false};
        else asides->unsettled = true;
    }
    if (taken) taken();
    return {};
}

}  // namespace

Status drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target, const fs::path& pulse_file,
                            FireBackoff& backoff, std::chrono::milliseconds lock_wait) {
    return drain_locked(cache, target, pulse_file, backoff, lock_wait, nullptr, {});
}

Status drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target, const fs::path& pulse_file) {
    static FireBackoff backoff;
    return drain_due_into_cache(cache, target, pulse_file, backoff);
}

Status append_alarm(std::string_view id, int64_t epoch, const std::string& message) {
    const fs::path file = pulse_file_for(id);
    // Without the lock nothing is stored: a write beside another writer's loses one of them.
    const auto lock = FileLock::for_file(file);
    if (!lock) return fail(lock.error());
    PulseRead current = read_pulse(file);
    if (current.state == FileState::unreadable) return fail(unreadable_text(file, current));
    const bool aside = needs_setting_aside(current);
    const std::string why = aside ? why_set_aside(current) : std::string();
    current.entries.push_back({epoch, message});
    const std::string text = render_pulse_file(current.entries);
    if (text.size() > kMaxPulseFileBytes)
        return fail(fmt::format("the pulse file of {} would hold {} bytes, more than the {} its readers take", id,
                                text.size(), kMaxPulseFileBytes));
    if (aside) return replace_damaged_pulse_file(file, why, text);
    if (auto st = atomic_write_string(file, text); !st) return st;
    if (auto fd = open_fd(file, O_RDONLY)) (void)::fsync(fd->get());
    return {};
}

std::chrono::steady_clock::time_point compute_loop_deadline(uint64_t pulse_ms, std::optional<int64_t> next_epoch) {
    const Clock::time_point now = Clock::now();
    const auto add_ms = [&](uint64_t ms) {
        const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now).count();
        return ms >= static_cast<uint64_t>(room) ? Clock::time_point::max() : now + milliseconds(ms);
    };
    const Clock::time_point base = add_ms(pulse_ms);
    if (!next_epoch) return base;
    const int64_t now_s = now_epoch_secs();
    int64_t secs = 0;
    if (__builtin_sub_overflow(*next_epoch, now_s, &secs)) secs = *next_epoch < 0 ? 0 : std::numeric_limits<int64_t>::max();
    if (secs < 0) secs = 0;
    const uint64_t alarm_ms = static_cast<uint64_t>(secs) > std::numeric_limits<uint64_t>::max() / 1000
                                  ? std::numeric_limits<uint64_t>::max()
                                  : static_cast<uint64_t>(secs) * 1000;
    const Clock::time_point alarm = add_ms(alarm_ms);
    return alarm < base ? alarm : base;
}

std::vector<AlarmEntry>& AlarmWatch::entries() {
    Signature now_sig = signature();
    bool unchanged = loaded_ && now_sig == sig_;
    if (unchanged && std::chrono::steady_clock::now() - loaded_at_ < std::chrono::seconds(5)) return entries_;
    fault_.clear();
    PulseRead file = read_pulse(file_);
    // The same file before and after the read is the one read; else it may be another's replacement.
    unchanged = unchanged && signature() == now_sig;
    // Listed after the read, so that a replacement the read saw has its copy listed; only when the
    // file changed (or such a copy was seen and what we hold is not stored yet): an idle poll
    // lists nothing.
    std::optional<std::set<std::string>> seen;
    if (!unchanged || asides_.unsettled) seen = aside_names(file_);
    const bool replaced = loaded_ && file.state == FileState::ok && seen && any_new(*seen, asides_.names);
    if (needs_setting_aside(file) || replaced) {
        // Set aside or written anew only under the lock; without it the reminders read, and those
        // we hold, fire from here all the same once the drain has the lock, and the next load
        // tries again.
        if (const auto lock = FileLock::for_file(file_, kPollLockWait); !lock) {
            fault_ = lock.error();
            file.entries = salvage_with_cache(std::move(file.entries), entries_);
            seen.reset();
        } else {
            file = read_pulse(file_);  // a writer may have replaced it meanwhile
            seen = aside_names(file_);
            if (needs_setting_aside(file)) {
                // What we hold was accepted: kept with the file's whole reminders, written anew.
                const std::string why = why_set_aside(file);  // of what the file itself holds
                file.entries = salvage_with_cache(std::move(file.entries), entries_);
                (void)replace_damaged_pulse_file(
                    file_, why, file.entries.empty() ? std::nullopt : std::optional(render_pulse_file(file.entries)));
                if (seen) seen = aside_names(file_);  // our own copy is no other writer's
            } else if (file.state == FileState::ok && seen && any_new(*seen, asides_.names)) {
                // Another writer replaced a damaged file we never saw with what it could read of
                // it: what we hold was accepted before that, and stays stored.
                std::vector<AlarmEntry> kept = salvage_with_cache(file.entries, entries_);
                if (kept != file.entries && !write_pulse_file(file_, kept)) seen.reset();
                file.entries = std::move(kept);
            }
            now_sig = signature();
        }
    }
    if (file.state == FileState::unreadable) {
        // Nothing is taken from it, and what we hold waits: the drain writes nothing there.
        fault_ = unreadable_text(file_, file);
        seen.reset();
    } else {
        entries_ = std::move(file.entries);
    }
    // The copies are remembered once what we hold is stored with the file; until then every load
    // looks again.
    if (seen) asides_ = {std::move(*seen), false};
    else if (!unchanged || asides_.unsettled) asides_.unsettled = true;
    sig_ = now_sig;
    loaded_ = true;
    loaded_at_ = std::chrono::steady_clock::now();
    return entries_;
}

Status AlarmWatch::drain_due(std::string_view target, FireBackoff& backoff, std::chrono::milliseconds lock_wait) {
    return drain_locked(entries_, target, file_, backoff, lock_wait, &asides_, [this] { settle(); });
}

void AlarmWatch::settle() { sig_ = signature(); }

AlarmWatch::Signature AlarmWatch::signature() const {
    struct stat st {};
    const LookupAt at = lookup_at(file_.c_str());
    // Of what is at the path: a link is not followed.
    if (::fstatat(at.dir, at.path, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return {static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace vyk
