/*
 * Supervises one Self's psyche wrapper. run registers the Spine's perch and listener and starts
 * the Touch. Each pass then checks for a stop and the Spine's ready file, looks after the Touch,
 * drains the spool and waits on the listener. Every delivery goes through handle_delivery, and a
 * dead-psyche marker for this psyche reaches on_marker, which vets the death and sets a Pending
 * restart. restart_if_due carries the restart out, saves the outcome in the restart record and,
 * after a failure, calls on_marker again. Both psyche and Touch restarts are paced by
 * plan_restart, which may decide to give up.
 */
#include "wrapper/spine.h"

#include <system_error>

#include <fmt/format.h>

#include "live/psyche_status.h"
#include "live/running_wrapper.h"
#include "live/start.h"
#include "messaging/deliver.h"
#include "messaging/event.h"
#include "messaging/listener.h"
#include "messaging/spool_watch.h"
#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/registration.h"
#include "sys/cmdline.h"
#include "sys/proc.h"
#include "sys/spawn.h"
#include "sys/time.h"
#include "wrapper/log.h"

namespace vyk {
namespace fs = std::filesystem;
using steady_clock = std::chrono::steady_clock;

// Short intervals and every restart delay zero, so a test sees Touch checks, retries and restarts
// within about a second.
SupervisorTiming SupervisorTiming::for_tests() {
    SupervisorTiming t;
    t.touch_scan = std::chrono::milliseconds(200);
    t.repoll_gap = std::chrono::milliseconds(300);
    t.spine_pass = std::chrono::milliseconds(200);
    t.touch_check = std::chrono::milliseconds(500);
    t.leftover_grace = std::chrono::milliseconds(1000);
    t.restart_delays = {0, 0, 0};
    return t;
}

// psyche_id is the Self id with "-psyche" appended: Self "s1" supervises "s1-psyche".
SpineState::SpineState(std::string self)
    : self_id(std::move(self)),
      spine_id(spine_id_of(self_id)),
      touch_id(touch_id_of(self_id)),
      psyche_id(self_id + "-psyche"),
      log_path(spine_log_path(self_id)),
      exe(current_exe()) {}

void SpineState::log(std::string_view message) const { append_log_line(log_path, message); }

namespace {

// Judged by the process's argv, so a pid reused by an unrelated program does not pass for our
// Touch.
bool runs_touch(uint32_t pid, std::string_view self_id) {
    return process_runs(pid, [&](const auto& argv) { return argv_runs_touch_of(argv, self_id); });
}

}  // namespace

void SpineState::start_touch() {
    // A Touch left by an earlier Spine is ended first, given up to leftover_grace, so two never
    // scan together.
    if (const auto old = running_touch_pid(self_id)) end_gently(*old, timing.leftover_grace);
    const auto spawned =
        spawn_detached_no_inherit(runnable_exe(exe).string(), {"_touch-wrapper", spine_id, touch_id}, {});
    // touch_pid 0 makes the next keep_touch_running skip its process and registration checks and
    // plan a restart.
    if (!spawned) {
        log("touch spawn failed: " + spawned.error());
        touch_pid = 0;
        return;
    }
    touch_pid = *spawned;
}

bool SpineState::touch_ready_gone() const {
    std::error_code ec;
    // An error from exists counts as a missing file; a pending Touch restart or a Touch never
    // started gives false.
    return touch_pid != 0 && !touch_due && !fs::exists(ready_file(touch_id), ec);
}

bool SpineState::keep_touch_running() {
    // A Touch restart already scheduled counts as running, so it is not planned twice.
    if (touch_due) return true;
    if (touch_pid != 0 && runs_touch(touch_pid, self_id)) return true;
    std::error_code ec;
    const auto info = read_info_file(info_file(touch_id));
    // Registered means the Touch's info file names the pid we started; with its ready file gone,
    // it was stopped on purpose, and the Spine ends instead of restarting it.
    const bool registered = touch_pid != 0 && info && info->pid.as_number() == touch_pid;
    if (registered && !fs::exists(ready_file(touch_id), ec)) {
        log("touch stopped; spine exiting");
        return false;
    }
    const int64_t now = now_epoch_secs();
    // Touch restarts have their own timestamps and budget, separate from the psyche's record.
    const RestartPlan plan = plan_restart(touch_restarts, now, timing.restart_delays);
    if (plan.give_up) {
        log(fmt::format("touch died {} times in {}s; spine exiting", RESTART_BUDGET + 1, RESTART_WINDOW_SECS));
        return false;
    }
    log(fmt::format("touch gone (pid {}); restarting in {}s (try {}/{})", touch_pid, plan.delay_secs, plan.try_number,
                    RESTART_BUDGET));
    touch_restarts.push_back(now);
    // run starts the Touch once this point has passed.
    touch_due = steady_clock::now() + std::chrono::seconds(plan.delay_secs);
    return true;
}

void SpineState::save_record() {
    // Pruned before each write, so the file holds only entries the restart window still counts.
    record = prune_restart_record(std::move(record), now_epoch_secs());
    if (auto st = write_restart_record(self_id, record); !st) log("restarts.json write failed: " + st.error());
}

void SpineState::reset_record_for(uint32_t generation) {
    // A new generation starts with no restarts, no failures and gave_up cleared, and is written at
    // once.
    record = RestartRecord{generation, {}, false, {}};
    save_record();
}

namespace {

// 1 gives "once", 3 gives "3 times".
std::string times_text(uint32_t n) { return n == 1 ? std::string("once") : fmt::format("{} times", n); }

}  // namespace

void SpineState::give_up() {
    // A failed restart spent the budget but is no death: what Self is told counts only deaths.
    const int64_t now = now_epoch_secs();
    const uint32_t failed = count_recent(record.failed, now);
    record.gave_up = true;
    save_record();
    // No failed try: every try counted against the budget was a death.
    if (failed == 0) {
        log(fmt::format("GIVE-UP {}: died {} times within {}s; not restarted until `live start {}`", psyche_id,
                        RESTART_BUDGET + 1, RESTART_WINDOW_SECS, self_id));
        // The only message the Spine sends Self: a restart is logged, giving up needs the user.
        deliver_body(self_id, spine_id,
                     fmt::format("SPINE: the psyche wrapper of {0} died {1} times within {2} s and is no longer "
                                 "restarted; `vyk live start {0}` starts it again.",
                                 self_id, RESTART_BUDGET + 1, RESTART_WINDOW_SECS));
        return;
    }
    // The recent restarts plus the death that led here: 2 restarts and 1 failed try give "died 3
    // times … (1 try failed)".
    const uint32_t deaths = count_recent(record.restarts, now) + 1;
    const std::string last = last_failure.empty() ? std::string() : "; the last: " + last_failure;
    log(fmt::format("GIVE-UP {}: died {} within {}s and {} of its restarts failed{}; not restarted until `live start {}`",
                    psyche_id, times_text(deaths), RESTART_WINDOW_SECS, failed, last, self_id));
    deliver_body(self_id, spine_id,
                 fmt::format("SPINE: the psyche wrapper of {0} died {1} within {2} s and could not be restarted ({3} "
                             "{4} failed{5}); `vyk live start {0}` starts it again.",
                             self_id, times_text(deaths), RESTART_WINDOW_SECS, failed, failed == 1 ? "try" : "tries",
                             last));
}

void SpineState::on_marker() {
    std::error_code ec;
    // Each ignore case drops any pending restart, since the psyche is stopped or already running
    // again.
    if (!fs::exists(ready_file(psyche_id), ec)) {
        log(fmt::format("ignored: {} stopped", psyche_id));
        pending.reset();
        return;
    }
    if (const auto pid = settled_wrapper_pid(self_id)) {
        log(fmt::format("ignored: wrapper of {} runs (pid {})", self_id, *pid));
        pending.reset();
        return;
    }
    // A generation the user started (start, revive, reboot) has a budget of its own.
    const auto status = read_psyche_status(self_id);
    const uint32_t generation = status ? status->generation : 0;
    // Reset happens before the gave_up check, so a new generation is restarted even after an old
    // one gave up.
    if (record.gen != generation) reset_record_for(generation);
    if (record.gave_up) {
        log(fmt::format("ignored: given up on gen {}", record.gen));
        return;
    }
    // A second marker for the same death does not move the due time or use another try.
    if (pending) {
        log("already pending");
        return;
    }
    // The budget counts successful restarts and failed tries alike.
    std::vector<int64_t> tries = record.restarts;
    tries.insert(tries.end(), record.failed.begin(), record.failed.end());
    const RestartPlan plan = plan_restart(tries, now_epoch_secs(), timing.restart_delays);
    if (plan.give_up) {
        give_up();
        return;
    }
    log(fmt::format("restart of {} in {}s (try {}/{})", psyche_id, plan.delay_secs, plan.try_number, RESTART_BUDGET));
    pending = Pending{steady_clock::now() + std::chrono::seconds(plan.delay_secs), plan.try_number, false};
}

void SpineState::restart_if_due(bool self_check) {
    if (!pending) return;
    // A restart waiting for Self is retried only when run passes true, on each touch check; others
    // wait for their due time.
    if (pending->waits_for_self ? !self_check : steady_clock::now() < pending->due) return;
    const RestartResult out = restart_psyche_wrapper(self_id, exe, timing.leftover_grace);
    for (uint32_t pid : out.ended) log(fmt::format("ended leftover pid {} of wrapper {}", pid, out.dead_pid));
    // Copied first, because most cases below reset pending.
    const uint32_t try_number = pending->try_number;
    switch (out.kind) {
    case RestartKind::running:
        log(fmt::format("ignored: wrapper of {} runs (pid {})", self_id, out.pid));
        pending.reset();
        return;
    case RestartKind::stopped:
        log(fmt::format("ignored: {} stopped", psyche_id));
        pending.reset();
        return;
    case RestartKind::busy:
        // A start or a stop holds the psyche's start lock: it is starting (or stopping), not
        // dead. Uncounted; the restart looks again once that is over.
        if (!pending->busy) log(fmt::format("restart of {} busy: its start lock is held; looking again", psyche_id));
        pending->busy = true;
        pending->due = steady_clock::now() + timing.spine_pass;
        return;
    case RestartKind::self_gone:
        // Uncounted: a new session without Self would only wait for it and end.
        if (!pending->waits_for_self) log(fmt::format("cold restart of {} waits for Self {}", psyche_id, self_id));
        pending->waits_for_self = true;
        return;
    case RestartKind::take_over:
    case RestartKind::cold:
        // A cold restart made its own generation; adopting it keeps the budget with that
        // generation rather than resetting it.
        if (out.kind == RestartKind::cold) record.gen = out.gen;
        record.restarts.push_back(now_epoch_secs());
        save_record();
        log(fmt::format("restarted {}: {} gen {} pid {} (try {}/{})", psyche_id,
                        out.kind == RestartKind::cold ? "cold" : "take-over", out.gen, out.pid, try_number,
                        RESTART_BUDGET));
        pending.reset();
        return;
    case RestartKind::failed:
        record.failed.push_back(now_epoch_secs());
        last_failure = out.error;
        save_record();
        log(fmt::format("restart of {} failed: {} (try {}/{})", psyche_id, out.error, try_number, RESTART_BUDGET));
        pending.reset();
        // The failure is already in record.failed, so on_marker plans the next try or gives up.
        on_marker();  // the next try, or the give-up
        return;
    }
}

void SpineState::handle_delivery(std::string_view from, std::string_view body) {
    // The body is judged in the one-line form a poll would print; anything but a dead-psyche
    // marker is logged by size, never by content.
    const std::string line = emit_event_line(from, body);
    const auto id = extract_psyche_dead_id(line);
    if (!id) log(fmt::format("ignored message from {} ({} bytes)", from.empty() ? "(anonymous)" : from, body.size()));
    else if (*id != psyche_id) log(fmt::format("ignored: {} is not {}", *id, psyche_id));
    else on_marker();
}

int SpineState::run() {
    // Nothing is bound yet, so a failure here needs no cleanup.
    if (auto st = register_supervisor_perch(spine_id, "listen", PerchState::Spine); !st) {
        log("cannot register " + spine_id + ": " + st.error());
        return 1;
    }
    auto bound = Listener::bind(spine_id, timing.spine_pass);
    if (!bound) {
        log(bound.error());
        // The perch was registered; its markers are cleared so it does not look alive.
        clear_perch_markers(perch_dir(spine_id));
        return 1;
    }
    std::optional<Listener> listener(std::move(*bound));
    SpoolWatch spool(spine_id, vykery_dir());
    if (keep_touch) start_touch();
    // Read after the Touch starts; a marker can only be handled once the loop runs, so the record
    // is loaded by then.
    record = read_restart_record(self_id);
    log(fmt::format("spine started for {}, touch pid {}", psyche_id, touch_pid));
    next_touch_check = steady_clock::now() + timing.touch_check;

    std::error_code ec;
    for (;;) {
        if (stopping()) {
            log("stop signal received, exiting");
            break;
        }
        if (!fs::exists(ready_file(spine_id), ec)) {
            log("ready file gone, exiting");
            break;
        }
        // The Touch check and the Self check of a waiting restart share one interval.
        const bool touch_check_due = steady_clock::now() >= next_touch_check;
        if (touch_check_due) next_touch_check = steady_clock::now() + timing.touch_check;
        // A Touch stopped on purpose ends this Spine at once, not at the next look: a boot-spine
        // that replaces the pair waits for that end.
        if (keep_touch && (touch_check_due || touch_ready_gone()) && !keep_touch_running()) break;
        if (touch_check_due) restart_if_due(true);
        if (touch_due && steady_clock::now() >= *touch_due) {
            touch_due.reset();
            start_touch();
        }
        (void)spool.drain(Consume::all, SpoolRows::non_deferred, [&](const Delivery& d) {
            handle_delivery(d.from, d.body);
            return true;
        });
        auto deadline = steady_clock::now() + timing.spine_pass;
        // The wait is shortened to a pending restart's due time, but never to a time already past.
        if (pending && !pending->waits_for_self) deadline = std::min(deadline, std::max(pending->due, steady_clock::now()));
        if (auto d = listener->blocking_until(deadline)) {
            handle_delivery(d->from, d->body);
            listener->acknowledge();
        }
        // Faults are taken and discarded until none is left.
        while (listener->take_fault()) {
        }
        restart_if_due(false);
    }

    if (touch_pid != 0 && runs_touch(touch_pid, self_id)) {
        // Removing the Touch's ready file first lets it see the file gone and exit on its own
        // before end_gently signals it.
        fs::remove(ready_file(touch_id), ec);
        end_gently(touch_pid, timing.leftover_grace);
    }
    listener.reset();  // row withdrawn, pid "BUSY", queued frames spooled
    clear_perch_markers(perch_dir(spine_id));
    return 0;
}

}  // namespace vyk
