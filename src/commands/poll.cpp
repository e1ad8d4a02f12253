#include "commands/poll.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "commands/handlers.h"
#include "commands/id_check.h"
#include "live/running_wrapper.h"
#include "messaging/delivery_clocks.h"
#include "messaging/drop_files.h"
#include "messaging/event.h"
#include "messaging/handoff.h"
#include "messaging/inflight.h"
#include "messaging/listener.h"
#include "messaging/pulse.h"
#include "messaging/spool.h"
#include "messaging/spool_watch.h"
#include "perch/home_watch.h"
#include "perch/id_validate.h"
#include "perch/paths.h"
#include "perch/poll_hold.h"
#include "perch/record.h"
#include "perch/registration.h"
#include "perch/stop.h"
#include "sys/cmdline.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/file_time.h"
#include "sys/looks.h"
#include "sys/output.h"
#include "sys/record_lock.h"
#include "sys/sqlite.h"
#include "sys/stop_signal.h"
#include "sys/time.h"
#include "sys/trace.h"

namespace vyk {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop_signal(int) {
    g_stop = 1;
    note_stop_signal();
}

// SIGTERM, SIGINT and SIGHUP end the loop before its next wait; without SA_RESTART a wait in
// progress returns at once, and a line being written is cut short (`write_stdout`).
void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// One delivery line, written whole and unbuffered so a stream reader sees it at once, the
// listener served meanwhile (`side`). Not whole when the reader has gone away (a failure, noted),
// a stop signal cut it short (`stopped`) or the sender of the frame in hand gave up before any of
// it went out (`abandoned`): the delivery is not made.
StoppableWrite write_line(std::string line, WhileBlocked* side) {
    line += '\n';
    return write_stdout(line, side);
}

void trace(const std::string& line) {
    if (trace_enabled()) std::fprintf(stderr, "[POLL] %s\n", line.c_str());
}

// Where the drop files of `id` lie: its record's `cwd`, else our own directory.
struct DropDir {
    fs::path dir;
    bool recorded = false;  // the record names it: the only place the psyche reads drops from
};
DropDir drop_dir_of(const std::string& id) {
    if (auto info = read_info_file(info_file(id)); info && info->cwd && !info->cwd->empty())
        return {*info->cwd, true};
    std::error_code ec;
    return {fs::current_path(ec), false};
}

// A drop the psyche will not read is announced once per change, not every minute: it is refused
// each time, and the psyche tells Self why once.
DropForwarder drop_forwarder_of(const std::string& id) {
    DropDir d = drop_dir_of(id);
    return DropForwarder(id, std::move(d.dir), d.recorded);
}

// The record stays as it was, or the perch unready; the poll listens all the same.
void report_take_over(const std::string& id, const Result<void, TakeOverFailure>& st) {
    if (st) return;
    if (st.error().not_ready) {
        std::fprintf(stderr, "poll: perch %s not made ready: %s\n", id.c_str(), st.error().text.c_str());
        return;
    }
    std::fprintf(stderr, "poll: perch record of %s %s, left as it is: %s\n", id.c_str(),
                 st.error().locked_out ? "not taken over" : "unreadable", st.error().text.c_str());
}

// A poll outside the wrapper restarts its perch, unless a handoff started it: its predecessor
// hands the perch over and waits for it. The wrapper's inner poll is no restart either: the
// wrapper makes and stops the psyche's perch itself.
bool restarts_perch() { return !journal_deliveries() && !is_handoff_child(); }

// A perch whose record is gone has no poll of its own to end: the polls of it run side by side,
// each printing only the rows it claims. Anything there, even what no reader can take (a
// damaged file, a directory, a FIFO, a link), is a record whose poll a restart ends.
bool has_record(const std::string& id) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(info_file(id), ec));
}

// Rounds of ending what holds the perch: two restarts at once each end the one that got the perch
// first, so one of them holds it and the other has ended.
constexpr int kRestartRounds = 3;

// A restart first ends the polls it replaces as a stop ends them: their teardowns spool or
// release what they hold, so they print nothing more and the hooks and we see every message once.
// Then it holds the perch. Our parent is spared: a poll it is would be a handoff's predecessor,
// waiting for us. What still holds the perch then lets it go by standing down (D13).
void end_replaced_polls(const std::string& id, RecordLock& lock) {
    if (!has_record(id)) {
        (void)lock.take();
        return;
    }
    const auto parent = static_cast<uint32_t>(::getppid());
    for (int round = 0; !lock.take(); ++round) {
        if (round == kRestartRounds) return;
        bool ended = false;
        for (const StoppedPoll& old : stop_perch_polls(id, parent)) {
            if (old.lives_on) {
                std::fprintf(stderr, "poll: the earlier poll of %s (pid %u) could not be ended; listening all the same\n",
                             id.c_str(), old.pid);
                return;
            }
            ended = true;
        }
        if (!ended) return;  // held by our parent, or by what runs no poll of the perch
    }
}

// A psyche perch is its wrapper's while the wrapper runs: its messages are the agent's, and a
// poll of it by hand (under `VYK_UNDER_WRAPPER` or not) would take them to a terminal and away
// from every host run. The wrapper's own inner poll is its child. The running wrapper's pid (0
// when only its lock shows it), else nothing.
std::optional<uint32_t> wrapper_serving(const std::string& id) {
    constexpr std::string_view suffix = "-psyche";
    if (!id.ends_with(suffix)) return std::nullopt;
    const std::string self = id.substr(0, id.size() - suffix.size());
    if (!validate_self_id(self)) return std::nullopt;
    if (runs_our_wrapper_of(static_cast<uint32_t>(::getppid()), self)) return std::nullopt;
    return running_wrapper_pid(self);
}

int64_t ms_until(Clock::time_point t) {
    const auto now = Clock::now();
    return t <= now ? 0 : std::chrono::duration_cast<milliseconds>(t - now).count();
}

// What the line of a spool row serves while it waits: the listener, and before the wait the marks
// of the rows handed on before it (D9).
class DrainServing final : public WhileBlocked {
public:
    DrainServing(Listener::Serving serving, SpoolWatch& spool) : serving_(std::move(serving)), spool_(spool) {}
    void watch(std::vector<pollfd>& fds, Deadline& wake, size_t written) override { serving_.watch(fds, wake, written); }
    bool serve(std::span<const pollfd> ready, size_t written) override { return serving_.serve(ready, written); }
    void before_wait() override { spool_.mark_handed(); }

private:
    Listener::Serving serving_;
    SpoolWatch& spool_;
};

class PollLoop {
public:
    PollLoop(const cmd::Poll& o, RecordLock lock)
        : o_(o),
          lock_(std::move(lock)),
          wait_(milliseconds(std::max<uint64_t>(std::min<uint64_t>(o.timeout, 2147483647), 10))),
          spool_(o.id, vykery_dir()),
          alarms_(pulse_file_for(o.id)),
          drops_(drop_forwarder_of(o.id)),
          journal_(journal_deliveries()),
          record_(info_file(o.id)),
          record_seen_(file_stamp(record_, FollowLink::yes)) {
        looks_.add(kRecordLookEvery, [this] { look_at_the_perch(); });
    }

    // Another look on a clock of its own, taken as the perch's is.
    void add_look(milliseconds every, Looks::Look look) { looks_.add(every, std::move(look)); }

    int run() {
        const int code = loop();
        if (stood_down_for_)
            std::fprintf(stderr, "poll: %s is polled by pid %u now; this poll ends\n", o_.id.c_str(), *stood_down_for_);
        return code;
    }

private:
    int loop() {
        if (auto st = bind(); !st) {
            std::fprintf(stderr, "%s\n", st.error().c_str());
            return 1;
        }
        trace(fmt::format("listening on 127.0.0.1:{}", listener_->port()));
        reset_pulse();
        while (!g_stop) {
            looks_.take_due();
            if (g_stop) break;  // stood down: the listener's teardown runs as on a stop
            if (auto code = handoff_step()) return *code;
            fire_reminders();
            if (auto code = spool_pass()) return *code;
            if (g_stop) break;
            if (o_.live && !o_.psyche) drops_.pass();
            if (auto code = wait_pass()) return *code;
            if (g_stop) break;
            if (pulse_end_ && Clock::now() >= *pulse_end_) {
                auto serving = listener_->serving(nullptr);
                LookingWhileBlocked side(&serving, looks_);
                const StoppableWrite w = write_line("PULSE_TRIGGER (" + format_utc_rfc3339() + ")", &side);
                if (!w.stopped) return w.whole() ? 0 : 1;
            }
        }
        trace(stood_down_for_ ? "stood down" : "stopped by a signal");
        return 0;  // the listener's teardown runs as at a normal end
    }

    Status bind() {
        auto l = Listener::bind(o_.id, wait_);
        if (!l) return fail(l.error());
        listener_.emplace(std::move(*l));
        listener_->keep_frames_in(spool_);
        return {};
    }

    void reset_pulse() {
        if (o_.pulse_interval) {
            const uint64_t s = *o_.pulse_interval;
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
        const bool under_wrapper = env_nonempty(UNDER_WRAPPER_ENV).value_or("") == "1";
        const bool streaming = !o_.once && !o_.pulse_interval;
        if (!under_wrapper && (!streaming || is_handoff_child() || handoff_failed_)) return std::nullopt;
        const auto target = handoff_available();
        if (!target) return std::nullopt;
        if (under_wrapper) {
            // The wrapper moves itself and us; our registration stays for it as it is.
            listener_->spool_queued();
            listener_->set_skip_cleanup(true);
            std::fprintf(stderr, "HANDOFF_DEFER:%s\n", o_.id.c_str());
            return HANDOFF_DEFER_EXIT_CODE;
        }
        trace(fmt::format("handing off to {}", target->string()));
        listener_.reset();  // teardown: row withdrawn, "BUSY", backlog spooled for the successor
        // And the frames taken over, for the successor: the last settle, or the handoff put off
        // while it cannot be made, the spool locked or failing (D11): rows left claimed by us
        // would be hidden from the successor and every hook for as long as it runs.
        if (auto st = spool_.release_held(); !st) {
            if (!handoff_put_off_)
                std::fprintf(stderr, "[vyk] handoff to %s put off: %s; continuing\n", target->c_str(), st.error().c_str());
            handoff_put_off_ = true;
            return listen_again();
        }
        handoff_put_off_ = false;
        lock_.let_go();  // the successor holds the perch; we only wait for it
        auto rc = spawn_and_wait_inherit_stdio(target->string(), argv_rewrite(o_.id, o_.live, o_.psyche),
                                               {{HANDOFF_CHILD_ENV, "1"}});
        if (rc) return *rc;
        std::fprintf(stderr, "[vyk] handoff to %s failed: %s; continuing\n", target->c_str(), rc.error().c_str());
        handoff_failed_ = true;
        return listen_again();
    }

    // D13's look, on its own clock (also while a line waits for room): a poll that found the perch
    // held takes it once its holder has let it go; and once the record, changed since our last
    // look, names another poll of this perch (one that has its lock file open, so of this home,
    // whatever pid another home's poll was given), that poll has taken the perch over and we stand
    // down as on a stop, so what we hold is freed even while our line is blocked. The handoff
    // predecessor that waits for us is no such poll.
    void look_at_the_perch() {
        (void)lock_.take();  // held: nothing to do
        if (journal_) return;  // the wrapper runs one inner poll at a time
        const auto seen = file_stamp(record_, FollowLink::yes);
        if (seen == record_seen_) return;
        record_seen_ = seen;
        const auto other = recorded_poll_pid(o_.id);
        if (!other || *other == static_cast<uint32_t>(::getpid()) || *other == static_cast<uint32_t>(::getppid()))
            return;
        if (!polls_our_perch(*other, o_.id)) {
            trace(fmt::format("the record names pid {}, which polls no perch of this home", *other));
            return;
        }
        stood_down_for_ = *other;
        g_stop = 1;
        note_stop_signal();  // ends a blocked write and every wait of ours, as a stop signal does
    }

    // After a handoff that did not happen: the perch, the record and the address are ours again.
    std::optional<int> listen_again() {
        (void)lock_.take();
        report_take_over(o_.id, take_over_record(o_.id, std::nullopt));
        if (auto st = bind(); !st) {
            std::fprintf(stderr, "%s\n", st.error().c_str());
            return 1;
        }
        return std::nullopt;
    }

    // A pulse file whose lock is not had, or that cannot be read, fires nothing now: its reminders
    // wait for a later pass.
    void fire_reminders() {
        (void)alarms_.entries();
        std::string fault = alarms_.fault();
        if (auto st = alarms_.drain_due(o_.id, backoff_); !st) fault = st.error();
        // Said once per distinct fault, and not for the stop that ended the wait.
        if (!fault.empty() && fault != reminder_fault_ && !g_stop)
            std::fprintf(stderr, "poll: the reminders of %s wait: %s\n", o_.id.c_str(), fault.c_str());
        reminder_fault_ = fault;
    }

    // Prints the waiting ordinary rows, oldest first (one with --once). A row is marked only once
    // its line is out whole; a stop or a failed write leaves it and the rest pending. The
    // listener is served while a line waits for room.
    std::optional<int> spool_pass() {
        size_t printed = 0;
        bool out_failed = false;
        bool stopped = false;
        bool journal_failed = false;
        const auto consumer = [&](const Delivery& d) {
            if (g_stop) return false;
            if (!journaled(d)) {
                journal_failed = true;
                return false;
            }
            DrainServing serving(listener_->serving(nullptr), spool_);
            LookingWhileBlocked side(&serving, looks_);
            const StoppableWrite w = write_line(emit_event_line(d.from, d.body), &side);
            if (!w.whole()) {
                (w.stopped ? stopped : out_failed) = true;
                return false;
            }
            ++printed;
            return true;
        };
        const auto r = spool_.drain(o_.once ? Consume::one : Consume::all, SpoolRows::non_deferred, consumer);
        report_spool(r);
        report_faults();
        if (journal_failed) return JOURNAL_REFUSED_EXIT_CODE;
        if (out_failed) return 1;
        if (stopped) return std::nullopt;  // the loop ends as on any stop
        if (printed > 0) return delivered();
        return std::nullopt;
    }

    // Said once per distinct fault, not on every pass; TCP delivery goes on meanwhile. A lock
    // another process holds only puts the pass off, until it has been held as long as any other
    // process would wait for it.
    void report_spool(const Result<size_t>& r) {
        if (r) {
            spool_fault_.clear();
            locked_since_.reset();
            return;
        }
        if (sql::busy_error(r.error())) {
            if (!locked_since_) locked_since_ = Clock::now();
            if (Clock::now() - *locked_since_ < kSpoolBusyWait) return;
        } else {
            locked_since_.reset();
        }
        if (r.error() != spool_fault_)
            std::fprintf(stderr, "poll: cannot read the spool of %s: %s\n", o_.id.c_str(), r.error().c_str());
        spool_fault_ = r.error();
    }

    void report_faults() {
        while (auto fault = listener_->take_fault())
            std::fprintf(stderr, "poll: dropped a connection to %s: %s\n", o_.id.c_str(), fault->c_str());
    }

    std::optional<int> wait_pass() {
        uint64_t base = static_cast<uint64_t>(wait_.count());
        if (pulse_end_) base = std::min<uint64_t>(base, static_cast<uint64_t>(ms_until(*pulse_end_)));
        // The reminders this pass loaded: a change since waits at most this wait for the next look.
        Clock::time_point deadline = compute_loop_deadline(base, next_pulse_epoch(alarms_.held()));
        deadline = std::min(deadline, looks_.next());  // a long `--timeout` puts no look off
        deadline = std::max(deadline, Clock::now() + milliseconds(10));  // never a busy loop
        auto d = listener_->blocking_until(deadline);
        report_faults();
        if (!d) return std::nullopt;
        const bool in_journal = journaled(*d);
        StoppableWrite w{};
        if (in_journal) {
            auto serving = listener_->serving(&*d);
            LookingWhileBlocked side(&serving, looks_);
            w = write_line(emit_event_line(d->from, d->body), &side);
            report_faults();
        }
        if (in_journal && w.whole()) {
            // The line is out: its sender is told, or the row it was taken over as is marked.
            if (const auto row = listener_->handed_on()) spool_.settle(*row);
            return delivered();
        }
        if (w.abandoned) {
            // Its sender gave up before a byte of it went out, and has it in the spool.
            listener_->refuse();
            return std::nullopt;
        }
        // Not printed whole: keep it for the next poll rather than lose it (a part that went out
        // makes a duplicate at worst), or leave it to its sender, which has it in its spool
        // already when it gave up waiting while the line was blocked.
        listener_->spool_back(*d);
        if (!in_journal) return JOURNAL_REFUSED_EXIT_CODE;
        return w.stopped ? std::nullopt : std::optional<int>(1);  // a stop: the queue is spooled at teardown
    }

    // Under a wrapper a delivery is journaled before it is printed, so it survives the wrapper's
    // death after the row is marked or the sender acknowledged; one that cannot be is not delivered.
    bool journaled(const Delivery& d) {
        if (!journal_) return true;
        auto st = journal_delivery(o_.id, d.from, d.body);
        if (!st) std::fprintf(stderr, "poll: cannot journal a delivery to %s: %s\n", o_.id.c_str(), st.error().c_str());
        return st.has_value();
    }

    const cmd::Poll& o_;
    RecordLock lock_;  // the perch's "poll.lock", held for our life (or taken once it is free)
    Looks looks_;      // the looks that keep their own clocks, whatever the loop waits for
    std::optional<uint32_t> stood_down_for_;  // the poll that took the perch over from us
    const milliseconds wait_;
    SpoolWatch spool_;  // one connection for the poll's life; it outlives the listener, which keeps frames in it
    std::optional<Listener> listener_;
    AlarmWatch alarms_;
    FireBackoff backoff_;
    DropForwarder drops_;
    uint64_t pulse_ms_ = 0;
    std::optional<Clock::time_point> pulse_end_;
    bool handoff_failed_ = false;
    bool handoff_put_off_ = false;  // said so: once until a handoff gets past the release
    std::string spool_fault_;  // the spool error last reported, empty when the last pass worked
    std::optional<Clock::time_point> locked_since_;  // the passes since then found the spool locked
    std::string reminder_fault_;  // the pulse-file fault last reported, empty when the last pass had none
    const bool journal_;       // deliveries go through the inflight journal first
    const fs::path record_;    // the perch's "info.json"
    // The record as our own take-over left it, then as the last look found it: each write of it
    // replaces the file whole, so a write shows as another stamp.
    std::optional<FileStamp> record_seen_;
};

}  // namespace

int run_poll(const cmd::Poll& options) {
    if (!ids_valid({&options.id})) return 1;
    if (const auto wrapper = wrapper_serving(options.id)) {
        const std::string self = options.id.substr(0, options.id.size() - std::string_view("-psyche").size());
        const std::string pid = *wrapper ? fmt::format("pid {}", *wrapper) : "pid unknown";
        std::fprintf(stderr, "poll: %s is served by the wrapper of the live agent %s (%s): its messages are the agent's; "
                             "run `vyk live stop %s` first\n",
                     options.id.c_str(), self.c_str(), pid.c_str(), self.c_str());
        return 1;
    }
    // A poll that cannot be known by its lock could be neither stopped nor replaced.
    auto lock = open_poll_lock(options.id);
    if (!lock) {
        std::fprintf(stderr, "poll: %s perch %s: %s\n", options.setup ? "failed to register" : "cannot hold",
                     options.id.c_str(), lock.error().c_str());
        return 1;
    }
    const bool restart = restarts_perch();
    // Before the stop handlers: a stop meanwhile ends us at once, having taken nothing over.
    if (restart) end_replaced_polls(options.id, *lock);
    else (void)lock->take();  // a handoff's successor, an inner poll: found held, taken once free
    g_stop = 0;
    install_stop_handlers();
    if (options.setup) {
        if (auto st = register_perch(options.id, options.mode, registration_state(options.live, options.psyche),
                                     options.session_id);
            !st) {
            std::fprintf(stderr, "poll: failed to register perch %s: %s\n", options.id.c_str(), st.error().c_str());
            return 1;
        }
    } else {
        report_take_over(options.id,
                         take_over_record(options.id, options.session_id, restart ? MakeReady::yes : MakeReady::no));
    }
    // The home is looked at by now: from here on it is watched, on the loop's clock (no thread
    // of its own to wake an idle poll), and a refusal ends us as a stop.
    HomeWatch watch([](const FatalStop&) { stop_this_process(); }, HomeWatch::Clock::callers);
    PollLoop loop(options, std::move(*lock));
    loop.add_look(kHomeRecheckEvery, [&watch] { watch.check_now(); });
    const int code = loop.run();
    if (const auto refused = watch.refusal()) {
        std::fprintf(stderr, "%s\n", refused->what());
        return 1;
    }
    return code;
}

}  // namespace vyk

namespace vyk {

int handle(const cmd::Poll& c) { return run_poll(c); }

}  // namespace vyk
