/*
 * Runs the `poll` command: it registers or takes over a perch's record, then loops printing
 * messages for that perch as event lines on standard output. Each turn may hand off to another
 * executable, fires due reminders from the pulse file into the spool, prints waiting spool rows,
 * forwards drop files in live mode, and then waits on the TCP listener until the earliest of the
 * wait timeout, the pulse deadline and the next reminder. A printed delivery restarts the pulse
 * interval, or ends the run with --once; a pulse interval that passes with nothing printed ends it
 * with a PULSE_TRIGGER line. Stop signals only set a flag that the loop checks between its steps.
 */
#include "vyk/poll.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "common/event.h"
#include "common/fatal.h"
#include "common/file_lock.h"
#include "common/handoff.h"
#include "common/id_validate.h"
#include "common/listener.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/time.h"
#include "common/trace.h"
#include "common/utf8.h"
#include "common/vykery.h"
#include "vyk/new_alarm.h"
#include "vyk/handlers.h"
#include "vyk/send.h"

namespace vyk {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- the module's pure pieces ----

std::vector<std::pair<std::string, std::string>> scan_drop_files(const fs::path& dir, std::string_view id) {
    std::vector<std::pair<std::string, std::string>> out;
    // Looks for "<id>-commune.md" and "<id>-signoff.md" under dir/.claude, in that order;
    // symlink_status makes a dangling link count as present, and when canonical fails the
    // unresolved path is reported.
    for (const char* kind : {"commune", "signoff"}) {
        const fs::path p = dir / ".claude" / fmt::format("{}-{}.md", id, kind);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(p, ec))) continue;
        fs::path resolved = fs::canonical(p, ec);
        if (ec) resolved = p;
        out.emplace_back(kind, to_forward_slash(resolved));
    }
    return out;
}

bool is_handoff_child() {
    const char* v = std::getenv(HANDOFF_CHILD_ENV);
    // An empty value still counts, as long as the variable is set and is valid UTF-8.
    return v != nullptr && is_valid_utf8(v);
}

Clock::time_point compute_loop_deadline(uint64_t pulse_ms, std::optional<int64_t> next_epoch) {
    const Clock::time_point now = Clock::now();
    const auto add_ms = [&](uint64_t ms) {
        // add_ms saturates at time_point::max instead of overflowing when the offset exceeds the
        // room left on the steady clock.
        const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now).count();
        return ms >= static_cast<uint64_t>(room) ? Clock::time_point::max() : now + milliseconds(ms);
    };
    const Clock::time_point base = add_ms(pulse_ms);
    if (!next_epoch) return base;
    const int64_t now_s = now_secs();
    int64_t secs = 0;
    // When the subtraction overflows, a very negative epoch is treated as already due and a very
    // large one as never due.
    if (__builtin_sub_overflow(*next_epoch, now_s, &secs)) secs = *next_epoch < 0 ? 0 : std::numeric_limits<int64_t>::max();
    if (secs < 0) secs = 0;
    // Seconds become milliseconds, saturating. For example, with a 30000 ms pulse and the next
    // reminder 5 s away, the alarm deadline is now+5000 ms and wins; a reminder already past gives
    // a deadline of now.
    const uint64_t alarm_ms = static_cast<uint64_t>(secs) > std::numeric_limits<uint64_t>::max() / 1000
                                  ? std::numeric_limits<uint64_t>::max()
                                  : static_cast<uint64_t>(secs) * 1000;
    const Clock::time_point alarm = add_ms(alarm_ms);
    return alarm < base ? alarm : base;
}

std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche) {
    // The handoff child is started as "poll <id> listen"; --psyche takes precedence over --live.
    std::vector<std::string> out{"poll", std::string(id), "listen"};
    if (psyche) out.emplace_back("--psyche");
    else if (live) out.emplace_back("--live");
    return out;
}

PerchState registration_state(bool live, bool psyche) {
    return psyche ? PerchState::Psyche : live ? PerchState::Live : PerchState::Listener;
}

// ---- registration ----

Status register_perch(std::string_view id, std::string_view mode, PerchState state,
                      const std::optional<std::string>& session_id) {
    std::error_code ec;
    const fs::path dir = perch_dir(id);
    fs::create_directories(dir, ec);
    // An error is tolerated when the directory exists anyway, so registering twice does not fail.
    if (ec && !fs::is_directory(dir)) return fail("create " + to_forward_slash(dir) + ": " + ec.message());
    std::optional<std::string> cwd;
    // Only a Live perch records its working directory, which is where drop files are looked for
    // later.
    if (state == PerchState::Live) {
        const fs::path here = fs::current_path(ec);
        if (!ec) cwd = to_forward_slash(here);
    }
    const InfoJson info = InfoJson::make(std::string(id), std::string(mode), static_cast<uint32_t>(::getpid()),
                                         session_id ? *session_id : fallback_session_id(), state,
                                         get_parent_pid(), cwd);
    {
        const fs::path file = info_file(id);
        const auto lock = FileLock::for_file(file);
        // Under the record's lock, an existing record that does not read is set aside before the
        // new one is written; the ready file is written only after the record and the project
        // history.
        if (fs::exists(file, ec) && !read_info_file(file)) (void)set_aside_corrupt(file);
        if (auto st = write_info_file(file, info); !st) return st;
    }
    append_project_history(id, derive_current_repo_names());
    return atomic_write_string(ready_file(id), "");
}

Status take_over_record(std::string_view id, const std::optional<std::string>& session_id) {
    const fs::path file = info_file(id);
    std::error_code ec;
    // Without a record there is nothing to take over, and that counts as success; otherwise the
    // pid becomes ours and the session id is replaced only when one is given.
    if (!fs::exists(file, ec)) return {};
    const auto lock = FileLock::for_file(file);
    auto info = read_info_file(file);
    if (!info) return fail(info.error());
    info->pid = PidValue::number(static_cast<uint32_t>(::getpid()));
    if (session_id) info->session_id = *session_id;
    return write_info_file(file, *info);
}

// ---- the loop ----

namespace {

// Written only by the signal handler; volatile sig_atomic_t is the type a handler may set.
volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop_signal(int) { g_stop = 1; }

// SIGTERM, SIGINT and SIGHUP end the loop before its next wait; without SA_RESTART a wait in
// progress returns at once.
void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// One delivery line, written whole and unbuffered so a stream reader sees it at once; false when
// the reader has gone away.
bool write_line(std::string line) {
    line += '\n';
    size_t off = 0;
    while (off < line.size()) {
        // Partial writes continue from the offset and EINTR is retried; a zero-length write or any
        // other error ends it as a lost reader.
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

void trace(const std::string& line) {
    if (trace_enabled()) std::fprintf(stderr, "[POLL] %s\n", line.c_str());
}

// The pulse file as last loaded; reloaded when its identity or size changes, and every few
// seconds anyway, since two writes within one clock tick can share a modification time.
class AlarmWatch {
public:
    explicit AlarmWatch(fs::path file) : file_(std::move(file)) {}

    std::vector<AlarmEntry>& entries() {
        struct stat st {};
        // The signature is made of inode, size and the mtime in seconds and nanoseconds; a missing
        // file gets the default signature, whose size of -1 no present file can have. The file is
        // reloaded on the first call, on any signature change, or after 5 s. The returned vector
        // is the cache itself, which the caller edits in place.
        const bool present = ::stat(file_.c_str(), &st) == 0;
        const Signature now_sig = present ? Signature{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec}
                                          : Signature{};
        if (!loaded_ || now_sig != sig_ || Clock::now() - loaded_at_ >= std::chrono::seconds(5)) {
            entries_ = load_with_mtime(file_).entries;
            sig_ = now_sig;
            loaded_ = true;
            loaded_at_ = Clock::now();
        }
        return entries_;
    }
    const fs::path& file() const { return file_; }
    // After our own write-back the file changed under us; take the new identity without a reload.
    void settle() {
        struct stat st {};
        sig_ = ::stat(file_.c_str(), &st) == 0 ? Signature{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec}
                                                : Signature{};
    }

private:
    struct Signature {
        ino_t ino = 0;
        off_t size = -1;
        time_t sec = 0;
        long nsec = 0;
        bool operator==(const Signature&) const = default;
    };
    fs::path file_;
    std::vector<AlarmEntry> entries_;
    Signature sig_;
    bool loaded_ = false;
    Clock::time_point loaded_at_;
};

// Drop files are announced once per (path, modification time), and again at most once a minute
// while they stay, which is how a drop the wrapper could not consume is retried.
class DropForwarder {
public:
    DropForwarder(std::string id, fs::path dir) : id_(std::move(id)), dir_(std::move(dir)) {}

    void pass() {
        // sent_ is rebuilt on each pass from the files present now. A file is announced when it is
        // new, when its mtime changed, or when 60 s have passed, and it is delivered to
        // "<id>-psyche" with the perch itself as sender.
        const auto now = Clock::now();
        std::map<std::string, Sent> seen;
        for (const auto& [kind, path] : scan_drop_files(dir_, id_)) {
            std::error_code ec;
            const auto mtime = fs::last_write_time(path, ec);
            auto it = sent_.find(path);
            Sent s = it == sent_.end() ? Sent{} : it->second;
            if (it == sent_.end() || s.mtime != mtime || now - s.at >= std::chrono::seconds(60)) {
                trace(fmt::format("forwarding {} drop {}", kind, path));
                deliver_body(id_ + "-psyche", id_, compose_file_drop_event(kind, path, id_));
                s = {mtime, now};
            }
            seen[path] = s;
        }
        sent_ = std::move(seen);  // a file that went away is forgotten
    }

private:
    struct Sent {
        fs::file_time_type mtime{};
        Clock::time_point at{};
    };
    std::string id_;
    fs::path dir_;
    std::map<std::string, Sent> sent_;
};

// Moves the connections waiting on the listener into our own spool, so that leaving (without
// the listener's own teardown) loses no message whose sender already wrote it.
void spool_backlog(Listener& listener, const std::string& id) {
    // At most 2 s; a deadline of "now" takes only connections already waiting, so the first empty
    // wait ends it. A message that cannot be spooled is refused on its connection.
    const auto end = Clock::now() + milliseconds(2000);
    while (Clock::now() < end) {
        auto payload = listener.blocking_until(Clock::now());
        if (!payload) break;
        const Delivery d = split_payload(*payload, PayloadKind::frame);
        if (!spool_message(id, d.from, d.body, vykery_dir())) listener.refuse();
    }
}

fs::path drop_dir_of(const std::string& id) {
    // The record's working directory when set and non-empty, else this process's current directory
    // (an empty path if even that fails).
    if (auto info = read_info_file(info_file(id)); info && info->cwd && !info->cwd->empty()) return *info->cwd;
    std::error_code ec;
    return fs::current_path(ec);
}

int64_t ms_until(Clock::time_point t) {
    const auto now = Clock::now();
    return t <= now ? 0 : std::chrono::duration_cast<milliseconds>(t - now).count();
}

class PollLoop {
public:
    explicit PollLoop(const PollOptions& o)
        : o_(o),
          wait_(milliseconds(std::max<uint64_t>(std::min<uint64_t>(o.timeout_ms, 2147483647), 10))),
          alarms_(pulse_file_for(o.id)),
          drops_(o.id, drop_dir_of(o.id)) {}

    int run() {
        if (auto st = bind(); !st) {
            std::fprintf(stderr, "%s\n", st.error().c_str());
            return 1;
        }
        trace(fmt::format("listening on 127.0.0.1:{}", listener_->port()));
        reset_pulse();
        while (!g_stop) {
            // Handoff is checked first in each turn, and reminders are spooled before the spool
            // pass reads the spool.
            if (auto code = handoff_step()) return *code;
            fire_reminders();
            if (auto code = spool_pass()) return *code;
            if (g_stop) break;
            if (o_.live && !o_.psyche) drops_.pass();
            if (auto code = wait_pass()) return *code;
            // The pulse deadline passed without any delivery restarting it: print the trigger with
            // the current UTC time and end, 0 only if the line was written.
            if (pulse_end_ && Clock::now() >= *pulse_end_) {
                const bool ok = write_line("PULSE_TRIGGER (" + format_utc_rfc3339() + ")");
                return ok ? 0 : 1;
            }
        }
        trace("stopped by a signal");
        return 0;  // the listener's teardown runs as at a normal end
    }

private:
    Status bind() {
        auto l = Listener::bind(o_.id, wait_);
        if (!l) return fail(l.error());
        listener_.emplace(std::move(*l));
        return {};
    }

    void reset_pulse() {
        if (o_.pulse_interval) {
            const uint64_t s = *o_.pulse_interval;
            // Seconds to milliseconds, saturating; 90 gives 90000.
            pulse_ms_ = s > std::numeric_limits<uint64_t>::max() / 1000 ? std::numeric_limits<uint64_t>::max() : s * 1000;
            pulse_end_ = compute_loop_deadline(pulse_ms_, std::nullopt);
        }
    }

    // A delivery was printed: the pulse interval starts again.
    std::optional<int> delivered() {
        if (o_.once) return 0;
        reset_pulse();
        return std::nullopt;
    }

    std::optional<int> handoff_step() {
        // Under a wrapper (variable equal to "1") a handoff is always looked for. Otherwise it is
        // looked for only when streaming (neither --once nor a pulse), when this process is not
        // itself a handoff child, and when no earlier handoff failed.
        const bool under_wrapper = env_nonempty(UNDER_WRAPPER_ENV).value_or("") == "1";
        const bool streaming = !o_.once && !o_.pulse_interval;
        if (!under_wrapper && (!streaming || is_handoff_child() || handoff_failed_)) return std::nullopt;
        const auto target = handoff_available();
        if (!target) return std::nullopt;
        if (under_wrapper) {
            // The wrapper moves itself and us; our registration stays for it as it is.
            spool_backlog(*listener_, o_.id);
            listener_->set_skip_cleanup(true);
            std::fprintf(stderr, "HANDOFF_DEFER:%s\n", o_.id.c_str());
            return HANDOFF_DEFER_EXIT_CODE;
        }
        trace(fmt::format("handing off to {}", target->string()));
        listener_.reset();  // teardown: row withdrawn, "BUSY", backlog spooled for the successor
        // The child runs in our place and shares our stdio; its exit code becomes ours.
        auto rc = spawn_and_wait_inherit_stdio(target->string(), argv_rewrite(o_.id, o_.live, o_.psyche),
                                               {{HANDOFF_CHILD_ENV, "1"}});
        if (rc) return *rc;
        std::fprintf(stderr, "[vyk] handoff to %s failed: %s; continuing\n", target->c_str(), rc.error().c_str());
        // A failed handoff is never tried again. The record gets our pid back, since a started
        // child may have taken it over, and the listener dropped above is bound anew.
        handoff_failed_ = true;
        (void)take_over_record(o_.id, std::nullopt);
        if (auto st = bind(); !st) {
            std::fprintf(stderr, "%s\n", st.error().c_str());
            return 1;
        }
        return std::nullopt;
    }

    void fire_reminders() {
        auto& cache = alarms_.entries();
        const size_t before = cache.size();
        drain_due_into_cache(cache, o_.id, alarms_.file(), backoff_);
        // A change in count is taken as our own write-back; settle records the file's new identity
        // so the next entries() call does not reload it needlessly.
        if (cache.size() != before) alarms_.settle();
    }

    // Prints the waiting ordinary rows, oldest first (one with --once). A row is marked only once
    // its line is out; a stop or a failed write leaves the rest pending.
    std::optional<int> spool_pass() {
        size_t printed = 0;
        bool out_failed = false;
        const auto consumer = [&](const std::string& text) {
            // Returning false stops the drain; a stop signal is checked before each row, so rows
            // after it stay pending.
            if (g_stop) return false;
            const Delivery d = split_payload(text, PayloadKind::spool_row);
            if (!write_line(emit_event_line(d.from, d.body))) {
                out_failed = true;
                return false;
            }
            ++printed;
            return true;
        };
        const auto r = drain_into(o_.id, o_.once ? Consume::one : Consume::all, SpoolRows::non_deferred, consumer,
                                  vykery_dir());
        // Said once per distinct fault, not on every pass; TCP delivery goes on meanwhile.
        if (!r && r.error() != spool_fault_)
            std::fprintf(stderr, "poll: cannot read the spool of %s: %s\n", o_.id.c_str(), r.error().c_str());
        // Cleared after a successful pass, so the same fault is reported again if it comes back
        // after a recovery.
        spool_fault_ = r ? std::string() : r.error();
        // A failed stdout write ends with 1 even when some rows were printed before it.
        if (out_failed) return 1;
        if (printed > 0) return delivered();
        return std::nullopt;
    }

    std::optional<int> wait_pass() {
        uint64_t base = static_cast<uint64_t>(wait_.count());
        // The listener wait is shortened to what is left of the pulse interval and then to the
        // next reminder. For example, a 5000 ms wait, a pulse ending in 1200 ms and a reminder 3 s
        // away give 1200 ms.
        if (pulse_end_) base = std::min<uint64_t>(base, static_cast<uint64_t>(ms_until(*pulse_end_)));
        Clock::time_point deadline = compute_loop_deadline(base, next_pulse_epoch(alarms_.entries()));
        deadline = std::max(deadline, Clock::now() + milliseconds(10));  // never a busy loop
        auto payload = listener_->blocking_until(deadline);
        // Connection faults are reported and the loop goes on.
        if (auto fault = listener_->take_fault())
            std::fprintf(stderr, "poll: dropped a connection to %s: %s\n", o_.id.c_str(), fault->c_str());
        if (!payload) return std::nullopt;
        const Delivery d = split_payload(*payload, PayloadKind::frame);
        if (!write_line(emit_event_line(d.from, d.body))) {
            // Not printed: keep it for the next poll rather than lose it, or leave it to its sender.
            if (!spool_message(o_.id, d.from, d.body, vykery_dir())) listener_->refuse();
            return 1;
        }
        listener_->acknowledge();  // the line is out: its sender may end now
        return delivered();
    }

    const PollOptions& o_;
    const milliseconds wait_;
    std::optional<Listener> listener_;
    AlarmWatch alarms_;
    FireBackoff backoff_;
    DropForwarder drops_;
    uint64_t pulse_ms_ = 0;
    std::optional<Clock::time_point> pulse_end_;
    bool handoff_failed_ = false;
    std::string spool_fault_;  // the spool error last reported, empty when the last pass worked
};

bool check_id(const std::string& id) {
    if (auto v = validate_id(id); !v) {
        // Prints the validation error's token and refuses the id.
        std::fprintf(stderr, "%s\n", v.error().token().c_str());
        return false;
    }
    return true;
}

}  // namespace

int run_setup(const std::string& id, const std::string& mode) {
    if (!check_id(id)) return 1;
    if (auto st = register_perch(id, mode, PerchState::Listener, std::nullopt); !st) {
        std::fprintf(stderr, "setup: failed to register perch %s: %s\n", id.c_str(), st.error().c_str());
        return 1;
    }
    return 0;
}

int run_poll(const PollOptions& options) {
    if (!check_id(options.id)) return 1;
    // Cleared so that a stop flag left over from an earlier run in this process does not end the
    // loop at once.
    g_stop = 0;
    install_stop_handlers();
    // With --setup the perch is registered fresh in the state chosen by the flags; otherwise the
    // existing record is taken over, and an unreadable one is only warned about while polling goes
    // on.
    if (options.setup) {
        if (auto st = register_perch(options.id, options.mode, registration_state(options.live, options.psyche),
                                     options.session_id);
            !st) {
            std::fprintf(stderr, "poll: failed to register perch %s: %s\n", options.id.c_str(), st.error().c_str());
            return 1;
        }
    } else if (auto st = take_over_record(options.id, options.session_id); !st) {
        std::fprintf(stderr, "poll: perch record of %s unreadable, left as it is: %s\n", options.id.c_str(),
                     st.error().c_str());
    }
    PollLoop loop(options);
    return loop.run();
}

}  // namespace vyk

namespace vyk {

int handle(const cmd::Setup& c) { return run_setup(c.id, c.mode); }

int handle(const cmd::Poll& c) {
    // Copies the parsed command into PollOptions; PollLoop keeps a reference to it, which stays
    // valid because run_poll finishes the loop before returning.
    PollOptions o;
    o.id = c.id;
    o.mode = c.mode;
    o.setup = c.setup;
    o.live = c.live;
    o.psyche = c.psyche;
    o.timeout_ms = c.timeout;
    o.session_id = c.session_id;
    o.pulse_interval = c.pulse_interval;
    o.once = c.once;
    return run_poll(o);
}

}  // namespace vyk
