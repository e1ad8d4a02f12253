#include "wrapper/wrapper.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "live/running_wrapper.h"
#include "messaging/event.h"
#include "messaging/handoff.h"
#include "messaging/inflight.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "perch/queries.h"
#include "sys/atomic_file.h"
#include "sys/fd.h"
#include "sys/json.h"
#include "sys/proc.h"
#include "sys/spawn.h"
#include "sys/text.h"
#include "sys/time.h"
#include "sys/utf8.h"
#include "tracked/sessions_log.h"
#include "wrapper/control.h"
#include "wrapper/passive_context.h"
#include "perch/wrapper_state.h"

namespace vyk {
namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

bool ready_exists(const std::string& psyche_id) {
    std::error_code ec;
    return fs::exists(ready_file(psyche_id), ec);
}

// The poll output without its line end: one delivery is one line.
std::string_view delivery_line(std::string_view message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    return message;
}

}  // namespace

bool is_pulse_trigger(std::string_view message) {
    size_t start = 0;
    while (start <= message.size()) {
        const size_t end = message.find('\n', start);
        const std::string_view line = message.substr(start, end == std::string_view::npos ? end : end - start);
        if (trim_white_space(line).starts_with("PULSE_TRIGGER")) return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

WrapperState::WrapperState(std::string self, uint64_t period_secs, uint32_t generation, std::string name)
    : self_id(std::move(self)),
      psyche_id(self_id + "-psyche"),
      period(period_secs),
      gen(generation),
      session_name(std::move(name)),
      log_path(perch_dir(psyche_id) / "wrapper.log"),
      exe(current_exe()),
      last_fresh_launch(steady_clock::now()),
      constructed_epoch(now_epoch_secs()) {}

void WrapperState::log(std::string_view message) const { append_log_line(log_path, message); }

uint64_t WrapperState::select_pulse_period() {
    if (!next_pulse_override) return period;
    // The override exists to wake us earlier; a longer one would only delay the inbox.
    const uint64_t p = std::min(*next_pulse_override, period);
    next_pulse_override.reset();
    return p;
}

std::string WrapperState::compose_passive_context() const { return vyk::compose_passive_context(self_id); }

void WrapperState::publish_state() const {
    const WrapperHandoffState state{session_uuid, gen, instant_to_epoch(last_fresh_launch)};
    if (auto w = write_wrapper_state(psyche_id, state); !w) log("wrapper-state.json write failed: " + w.error());
}

void WrapperState::wait_or_stop(std::chrono::milliseconds duration, WaitEnds ends) const {
    const auto end = steady_clock::now() + duration;
    // Slept in short steps: a stop signal that lands just before a step is seen at the next one.
    while (!stopping() && (ends == WaitEnds::on_stop || ready_exists(psyche_id))) {
        const auto now = steady_clock::now();
        if (now >= end) return;
        const auto step = std::min<steady_clock::duration>(end - now, std::chrono::milliseconds(100));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        ::nanosleep(&ts, nullptr);
    }
}

std::optional<std::pair<int, std::string>> WrapperState::poll_psyche() {
    const uint64_t pulse = select_pulse_period();
    // An update may have removed our file: our own image still starts the poll.
    const std::vector<std::string> argv{runnable_exe(exe).string(), "poll", psyche_id, "listen", "--psyche", "--pulse-interval",
                                        std::to_string(pulse), "--once"};
    RunOptions options;
    // Always set, so the poll journals its delivery; "1" also makes it defer a handoff to us.
    options.set = {{UNDER_WRAPPER_ENV, defer_handoffs ? "1" : UNDER_WRAPPER_NO_DEFER}};
    options.die_with_parent = true;  // killed with us, it cannot take a message nobody reads
    // A poll that outlives its pulse interval by a minute is stuck; a pulse interval too long for
    // the clock is waited for as it is.
    constexpr uint64_t kLongest = 100ULL * 365 * 86400;  // a hundred years, in seconds
    if (pulse < kLongest) options.timeout = std::chrono::seconds(pulse) + POLL_GRACE;
    options.stop = stop;
    // A stop removes "ready" and ends the psyche perch's poll; a poll started in between is not
    // among those it ended, and would keep a stopped psyche taking messages for its whole interval.
    options.stop_when = [this] { return !ready_exists(psyche_id); };
    auto r = run_process(argv, options);
    if (!r) {
        log("poll spawn FAILED: " + r.error());
        return std::nullopt;
    }
    log(fmt::format("poll exited code={} stderr={}", r->exit_code, trim_white_space(to_valid_utf8(r->std_err))));
    if (r->exit_code != 0 && home_watch) home_watch->check_now();
    std::string out = to_valid_utf8(r->std_out);
    // No host run is made of a fragment: the cut message is still in the spool or the journal.
    if (!out.empty() && !is_whole_poll_output(out)) {
        log(fmt::format("poll output cut short ({} bytes, no line end); taken as no delivery", out.size()));
        out.clear();
    }
    return std::make_pair(r->exit_code, std::move(out));
}

void WrapperState::cleanup() {
    clear_perch_markers(perch_dir(psyche_id));
    const fs::path pid_file = psyche_wrapper_pid_file(self_id);
    const FileRead text = read_whole_file(pid_file.c_str());
    if (!text.error && trim_white_space(text.bytes) == std::to_string(::getpid())) {
        std::error_code ec;
        fs::remove(pid_file, ec);
    }
}

void WrapperState::perform_wrapper_handoff(const fs::path& target) {
    const WrapperHandoffState state{session_uuid, gen, instant_to_epoch(last_fresh_launch)};
    if (auto w = write_atomic(wrapper_state_path(psyche_id), state); !w)
        log("HANDOFF wrapper: state write failed: " + w.error());
    const std::vector<std::string> args{"_psyche-wrapper", self_id, std::to_string(period), std::to_string(gen),
                                        session_name};
    const EnvList env = with_env(current_environment(), WRAPPER_HANDOFF_ENV, "1");
    auto pid = spawn_detached_no_inherit(target.string(), args, env);
    if (!pid) {
        log("HANDOFF wrapper: spawn_detached returned err");
        defer_handoffs = false;
        return;
    }
    const fs::path pid_file = psyche_wrapper_pid_file(self_id);
    if (auto w = atomic_write_string(pid_file, std::to_string(*pid)); !w)
        log(fmt::format("HANDOFF wrapper: failed to update pid file {}: {}", printable(pid_file.native()), w.error()));
    log(fmt::format("HANDOFF wrapper: new pid={}, exiting", *pid));
    // No clean-up: the successor goes on with the perch as it is, and takes our lock as we end.
    std::fflush(nullptr);
    std::exit(0);
}

bool WrapperState::record_undelivered(std::string_view message, int exit_code) {
    Json row = Json::object();
    row["ts"] = format_utc_rfc3339();
    row["message"] = std::string(delivery_line(message));
    row["exit_code"] = exit_code;
    auto fd = open_fd(perch_dir(psyche_id) / "undelivered.jsonl", O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd && write_all(fd->get(), dump_compact(row) + "\n")) return true;
    log(fmt::format("undelivered.jsonl write failed ({}); message of {} bytes not kept there",
                    fd ? std::string("write failed") : fd.error(), message.size()));
    set_aside_failed = true;
    return false;
}

void WrapperState::retry_or_set_aside(std::string_view message, int exit_code) {
    const std::string line(delivery_line(message));
    const uint32_t tries = ++failed_resumes[line];
    if (tries < RESUME_TRIES) {
        // Spooled back as the very line the poll printed: the poll prints a typed envelope as it is,
        // so the next pass sees this message again, with its sender.
        const std::string from = parse_event_from_attr(line).value_or("");
        if (auto s = spool_message(psyche_id, from, line, vykery_dir()); s) {
            log(fmt::format("message of {} bytes not taken (try {}/{}, code={}); spooled back", line.size(), tries,
                            RESUME_TRIES, exit_code));
            // A stop meanwhile ends the wait: the message waits in the spool for the next wrapper.
            if (!stopping())
                wait_or_stop(period >= static_cast<uint64_t>(RESUME_RETRY_WAIT.count())
                                 ? std::chrono::milliseconds(RESUME_RETRY_WAIT)
                                 : std::chrono::milliseconds(std::chrono::seconds(period)),
                             WaitEnds::on_stop_or_unready);
            return;
        } else {
            log("spooling back failed: " + s.error());
        }
    }
    failed_resumes.erase(line);
    record_undelivered(line, exit_code);
    log(fmt::format("message of {} bytes not taken (try {}/{}, code={}); kept in undelivered.jsonl", line.size(),
                    tries, RESUME_TRIES, exit_code));
}

WrapperState::Dispatched WrapperState::dispatch_message(const std::string& message) {
    if (is_init_signoff_envelope(message) && final_session(message)) return Dispatched::end;
    if (vyk::handle_fire_echo_commune_arm(*this, message, self_id)) return Dispatched::control;
    const FileDropOutcome drop = vyk::handle_file_drop_arm(*this, message);
    if (drop == FileDropOutcome::Continue) return Dispatched::control;
    if (drop == FileDropOutcome::BreakLoop) {
        log("file_drop signoff teardown — breaking inner-poll loop");
        return Dispatched::end;
    }

    const bool pulse = is_pulse_trigger(message);
    const ResumeResult r = resume_session_with_exit(message);
    if (r.taken) {
        failed_resumes.erase(std::string(delivery_line(message)));
        if (r.answer) deliver_markers(*r.answer, message);
    } else if (pulse) {
        // Only a pulse the host did not take needs recovery; a quiet answer is an answer.
        if (!stopping()) handle_pulse_trigger_recovery(message);
    } else {
        retry_or_set_aside(message, r.exit_code);
    }
    return Dispatched::resumed;
}

void WrapperState::run() {
    log(fmt::format("wrapper started gen={} session={} handoff_hydrated={}", gen, session_name,
                    hydrated_from_handoff ? "true" : "false"));
    recover_inflight(true);
    if (!hydrated_from_handoff) {
        if (!init_session()) {
            log(stopping() ? std::string("stop signal received, exiting")
                           : std::string("init_session failed; exiting before the first poll"));
            cleanup();
            return;
        }
        // `live start` writes this row too when it sees the session taken within its wait; a
        // host slower than that leaves it to us. The start sealed the log before it spawned us.
        if (auto row = append_session_entry(self_id, session_uuid, "boot"); !row)
            log("sessions log boot row not written: " + row.error().text());
    } else {
        log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
    }
    drain_stale_init_signoffs();

    uint32_t consecutive_empty = 0;
    uint32_t journal_refusals = 0;  // inner polls in a row that could not journal a delivery
    for (;;) {
        if (stopping()) {
            log("stop signal received, exiting");
            break;
        }
        ++iteration;
        log(fmt::format("poll iteration {} starting", iteration));
        if (check_orphan()) {
            log("orphan confirmed, breaking inner-poll loop");
            break;
        }
        fire_echo_commune_if_due();
        if (const auto target = handoff_available()) {
            log("HANDOFF wrapper: new target=" + target->string());
            perform_wrapper_handoff(*target);
            log("HANDOFF wrapper: spawn failed, continuing as self");
        } else {
            defer_handoffs = true;  // nothing pending: a new target may be deferred to us again
        }
        const bool ready = ready_exists(psyche_id);
        log(fmt::format("ready file exists: {}", ready ? "true" : "false"));
        if (!ready) {
            log("ready file gone before poll, exiting");
            break;
        }
        const auto now = steady_clock::now();
        if (now - last_fresh_launch > std::chrono::seconds(DAILY_REFRESH_SECS) &&
            (!next_refresh_try || now >= *next_refresh_try)) {
            log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
            if (init_session()) {
                next_refresh_try.reset();
                for (const std::string& fault : emit_inwrapper_boot(self_id, session_uuid)) log(fault);
            } else {
                next_refresh_try = steady_clock::now() + std::chrono::seconds(REFRESH_RETRY_SECS);
                log(fmt::format("24h daily refresh failed; session {} goes on, next try in {}s", session_uuid,
                                REFRESH_RETRY_SECS));
            }
        }

        const auto polled = poll_psyche();
        if (!polled) break;
        const int code = polled->first;
        const std::string& message = polled->second;
        const bool empty = trim_white_space(message).empty();
        if (stopping()) {
            // A delivery the poll printed as it was stopped is kept for the next wrapper; one it
            // journaled but did not print stays in the journal, which the next wrapper spools back.
            if (!empty) {
                const std::string line(delivery_line(message));
                if (spool_message(psyche_id, parse_event_from_attr(line).value_or(""), line, vykery_dir()) ||
                    record_undelivered(line, code))
                    settle_journal();
            }
            log("stop signal received, exiting");
            break;
        }

        if (empty && code == JOURNAL_REFUSED_EXIT_CODE) {
            // The poll found a delivery and could not journal it, so it left it where it was: this
            // is no poll ended from outside, and it does not end the psyche. Whatever stands at
            // the journal's place is kept aside, and the next poll comes after a wait.
            consecutive_empty = 0;
            ++journal_refusals;
            recover_inflight(false);
            const auto longest = std::min<uint64_t>(JOURNAL_RETRY_LONGEST.count(), period);
            const uint64_t wait = std::min<uint64_t>(
                static_cast<uint64_t>(JOURNAL_RETRY_FIRST.count()) << std::min<uint32_t>(journal_refusals - 1, 16),
                longest);
            log(fmt::format("poll could not journal a delivery (refusal {} in a row); it waits in the spool or "
                            "with its sender; next poll in {}s",
                            journal_refusals, wait));
            // A stop ends the wait at once, as it ends an inner poll: a start waits for this end.
            wait_or_stop(std::chrono::seconds(wait), WaitEnds::on_stop_or_unready);
            if (!ready_exists(psyche_id)) {
                log("ready file gone during the back-off, exiting");
                break;
            }
            continue;
        }
        journal_refusals = 0;

        bool failed_handoff = false;
        if (code == HANDOFF_DEFER_EXIT_CODE) {
            log("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
            if (const auto target = handoff_available()) {
                log("HANDOFF wrapper (from defer): target=" + target->string());
                perform_wrapper_handoff(*target);
                log("HANDOFF wrapper (from defer): spawn failed, continuing as self");
                failed_handoff = true;
            } else {
                log("HANDOFF wrapper (from defer): handoff_available now None — race? continuing");
            }
        }

        if (empty) {
            // Nothing was handed over. A delivery the poll journaled and did not print (one
            // ended from outside, one past its bound) is also in the spool, or with its sender,
            // which spools it when it is not told (docs/delivery.md, D2, D6); the wrapper cannot
            // tell which, so it is spooled back too: twice at worst, never lost.
            recover_inflight(false);
            // A pass lost to a handoff that could not start says nothing about the psyche; the
            // next polls no longer defer, so it cannot repeat.
            if (failed_handoff) continue;
            ++consecutive_empty;
            log(fmt::format("poll returned empty stdout (consecutive_empty={}/{}, re-checking ready file and re-arming)",
                            consecutive_empty, MAX_CONSECUTIVE_EMPTY_EXITS));
            if (consecutive_empty >= MAX_CONSECUTIVE_EMPTY_EXITS) {
                log("poll returned empty stdout too many times in a row, exiting loop as safety backstop");
                break;
            }
            if (!ready_exists(psyche_id)) {
                log("ready file gone after empty poll, exiting");
                break;
            }
            continue;
        }
        consecutive_empty = 0;
        log(fmt::format("poll returned {} bytes", message.size()));

        set_aside_failed = false;
        const Dispatched done = dispatch_message(message);
        // The message is settled: the host took it, or it was spooled back or set aside. One that
        // could be set aside nowhere stays in the journal, kept.
        if (set_aside_failed) keep_journal_aside("a message could not be kept in undelivered.jsonl");
        else settle_journal();
        if (done == Dispatched::end || (done == Dispatched::resumed && !ready_exists(psyche_id))) break;
    }
    cleanup();
}

}  // namespace vyk
