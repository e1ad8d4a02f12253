#include "wrapper/touch.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <system_error>

#include <fmt/format.h>

#include "live/running_wrapper.h"
#include "messaging/deliver.h"
#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/registration.h"
#include "sys/cmdline.h"
#include "sys/proc.h"
#include "wrapper/log.h"

namespace vyk {
namespace fs = std::filesystem;
using steady_clock = std::chrono::steady_clock;

TouchVerdict touch_verdict(TouchMemory& m, const TouchObservation& seen, steady_clock::time_point now,
                           std::chrono::milliseconds gap) {
    const bool was_ready = m.saw_ready;
    const bool was_running = m.saw_running;
    m.saw_ready = seen.ready;
    m.saw_running = seen.ready && seen.running;
    if (!seen.ready) {
        m = TouchMemory{};
        return was_ready ? TouchVerdict::stopped : TouchVerdict::quiet;
    }
    if (seen.running) {
        m.suspicion.reset();
        m.reported.reset();
        return was_running ? TouchVerdict::quiet : TouchVerdict::running;
    }
    m.cached.reset();  // it no longer runs
    if (seen.starting) {
        // Not a death; a suspicion begins afresh once the start or stop is over.
        m.suspicion.reset();
        return TouchVerdict::quiet;
    }
    // One report per death: a new wrapper has a new pid, so its death is a new key.
    if (m.reported && *m.reported == seen.key) return TouchVerdict::quiet;
    if (!m.suspicion || m.suspicion->key != seen.key) {
        m.suspicion = TouchMemory::Suspicion{seen.key, now};
        return TouchVerdict::suspect;
    }
    return now - m.suspicion->since >= gap ? TouchVerdict::confirm : TouchVerdict::wait;
}

TouchState::TouchState(std::string self)
    : self_id(std::move(self)),
      spine_id(spine_id_of(self_id)),
      touch_id(touch_id_of(self_id)),
      psyche_id(self_id + "-psyche"),
      log_path(spine_log_path(self_id)) {}

void TouchState::log(std::string_view message) const { append_log_line(log_path, message); }

namespace {

std::string seconds_text(std::chrono::milliseconds d) { return fmt::format("{}s", d.count() / 1000.0); }

}  // namespace

TouchObservation TouchState::observe() const {
    TouchObservation seen;
    std::error_code ec;
    seen.ready = fs::exists(ready_file(psyche_id), ec);
    seen.key = read_wrapper_pid_file(self_id).value_or(0);
    // The pid file alone, a few system calls: the /proc scan waits for a suspicion's second look.
    // Another home's wrapper of the same id named there would hide a death: ours has our lock open.
    if (seen.key != 0 && runs_our_wrapper_of(seen.key, self_id)) {
        seen.running = true;
        seen.running_pid = seen.key;
    } else if (memory.cached && runs_our_wrapper_of(*memory.cached, self_id)) {
        seen.running = true;
        seen.running_pid = *memory.cached;
    }
    if (seen.running || !seen.ready) return seen;
    if (psyche_start_lock_held(self_id)) {
        seen.starting = true;
    } else if (const auto now_key = read_wrapper_pid_file(self_id);
               now_key && *now_key != seen.key && runs_our_wrapper_of(*now_key, self_id)) {
        // A start that ended between the first read and the look at its lock.
        seen.key = *now_key;
        seen.running = true;
        seen.running_pid = *now_key;
    }
    return seen;
}

bool TouchState::scan() {
    std::error_code ec;
    if (stopping()) {
        log("touch: stop signal received, exiting");
        return false;
    }
    if (!fs::exists(ready_file(touch_id), ec)) {
        log("touch: ready file gone, exiting");
        return false;
    }
    const bool spine_runs = process_runs(spine_pid, [&](const auto& argv) { return argv_runs_spine_of(argv, self_id); });
    spine_misses = spine_runs ? 0 : spine_misses + 1;
    if (spine_misses >= 2) {
        log("touch: spine gone, exiting");
        return false;
    }

    const TouchObservation seen = observe();
    switch (touch_verdict(memory, seen, steady_clock::now(), timing.repoll_gap)) {
    case TouchVerdict::quiet:
    case TouchVerdict::wait:
        break;
    case TouchVerdict::stopped:
        log(fmt::format("touch: {} stopped (ready marker gone)", psyche_id));
        break;
    case TouchVerdict::running:
        log(fmt::format("touch: {} running (wrapper pid {})", psyche_id, seen.running_pid));
        break;
    case TouchVerdict::suspect:
        log(fmt::format("touch: suspect {}: wrapper pid {} gone", psyche_id, seen.key));
        break;
    case TouchVerdict::confirm: {
        // A handoff successor whose pid-file write failed runs all the same (0: only its held
        // lock shows it).
        if (const auto found = running_wrapper_pid(self_id)) {
            if (*found != 0) memory.cached = *found;
            log(*found != 0 ? fmt::format("touch: wrapper of {} runs as pid {}; pid file is stale", self_id, *found)
                            : fmt::format("touch: a wrapper of {} holds its lock; pid file is stale", self_id));
            break;
        }
        if (psyche_start_lock_held(self_id)) {
            memory.suspicion.reset();  // a start or stop began since the scan's look
            break;
        }
        const auto out = deliver_body_reported(spine_id, touch_id, std::string(PSYCHE_DEAD_MARKER) + psyche_id);
        if (out.path == DeliveryPath::failed) {
            log(fmt::format("touch: PSYCHE_DEAD {} not delivered: {}; retrying", psyche_id, out.reason));
            break;
        }
        memory.reported = seen.key;
        log(fmt::format("touch: PSYCHE_DEAD {} {} (wrapper pid {})", psyche_id,
                        out.path == DeliveryPath::sent ? "sent" : "spooled", seen.key));
        break;
    }
    }
    return true;
}

void TouchState::run() {
    if (auto st = register_supervisor_perch(touch_id, "scan", PerchState::Touch); !st) {
        log("touch: cannot register " + touch_id + ": " + st.error());
        return;
    }
    log(fmt::format("touch: started, watching {} every {}", psyche_id, seconds_text(timing.touch_scan)));
    // The stop signals are let in only inside the wait between scans, so one that comes just
    // before the wait still ends it at once, and an idle Touch wakes once a scan instead of
    // polling its stop flag.
    sigset_t stop_signals, outside;
    sigemptyset(&stop_signals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, sig);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, &outside);
    while (scan()) {
        const auto end = steady_clock::now() + timing.touch_scan;
        while (!stopping()) {
            const auto left = end - steady_clock::now();
            if (left <= steady_clock::duration::zero()) break;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            ::ppoll(nullptr, 0, &ts, &outside);
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &outside, nullptr);
    clear_perch_markers(perch_dir(touch_id));
}

}  // namespace vyk
