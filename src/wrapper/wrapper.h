#pragma once
// The psyche wrapper: the long-lived process that supervises one live agent's psyche. It starts or
// takes over the psyche's host session, then loops: one inner poll of the psyche's inbox per pass,
// control messages first, everything else resumed into the host session, whose REPLY and NOTIFY
// markers are delivered. Its diagnostics go to its own log only.
//
// The operations are defined by concept: the loop, the inner poll, the handoff and the clean-up in
// wrapper.cpp; the delivery journal in journal_recovery.cpp; the host-session runs and marker
// delivery in claude.cpp; construction and the stale-signoff drain in lifecycle.cpp; the
// echo-commune starts in echo_fire.cpp; file drops in file_drop.cpp; the orphan check in
// orphan.cpp.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "messaging/inflight.h"
#include "perch/home_watch.h"
#include "sys/result.h"
#include "wrapper/control.h"
#include "wrapper/drop_control.h"
#include "wrapper/log.h"

namespace vyk {

// One resume of the psyche's host session.
struct ResumeResult {
    bool started = false;   // false: the host program could not be started
    bool taken = false;     // the host took the message (exit 0, a result with is_error false)
    int exit_code = -1;
    std::optional<std::string> answer;  // the answer of a taken run, unless blank
};

struct WrapperState final : FireDispatcher, FileDropDispatcher {
    static constexpr uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;
    static constexpr int64_t DAILY_REFRESH_SECS = 86400;
    // After a failed daily refresh the old session goes on and the refresh is tried again this late.
    static constexpr int64_t REFRESH_RETRY_SECS = 3600;
    static constexpr int INIT_TRIES = 3;
    static constexpr std::chrono::seconds INIT_RETRY_WAIT{5};
    // A message the host did not take is tried this often in all before it is set aside.
    static constexpr uint32_t RESUME_TRIES = 3;
    static constexpr std::chrono::seconds RESUME_RETRY_WAIT{5};  // at most; never more than `period`
    // An inner poll may run this much longer than its pulse interval before it is ended.
    static constexpr std::chrono::seconds POLL_GRACE{60};
    // After an inner poll could not journal a delivery the next one waits this long, doubled at
    // each refusal in a row up to the longest (never more than `period`).
    static constexpr std::chrono::seconds JOURNAL_RETRY_FIRST{1};
    static constexpr std::chrono::seconds JOURNAL_RETRY_LONGEST{60};

    std::string self_id;
    std::string psyche_id;     // self_id + "-psyche"
    std::string session_uuid;  // the host session; empty until init_session or a take-over
    uint64_t period = 0;       // pulse period, seconds
    uint32_t gen = 0;
    std::string session_name;
    uint32_t iteration = 0;
    std::filesystem::path log_path;  // <psyche perch>/wrapper.log
    std::filesystem::path exe;       // our own executable, run for the inner poll and the successor
    std::string cli_binary = "claude";
    MonoInstant last_fresh_launch;
    std::optional<uint64_t> next_pulse_override;
    bool hydrated_from_handoff = false;

    int64_t constructed_epoch = 0;  // Unix seconds of construction: older signoffs are stale
    // Whether inner polls get VYK_UNDER_WRAPPER=1 (defer a pending handoff to us). Off after a
    // handoff failed to start, so that an unstartable target cannot hold every delivery back.
    bool defer_handoffs = true;
    std::optional<MonoInstant> next_refresh_try;      // set after a failed daily refresh
    std::map<std::string, uint32_t> failed_resumes;   // message line -> times not taken
    // A message this pass set aside could not be written to "undelivered.jsonl": the journal,
    // which still holds it, is kept instead of cleared.
    bool set_aside_failed = false;
    // A journal whose messages were all settled but that could not be removed (an immutable
    // file), as it stood then: spooled back once, it is not read again while it is unchanged.
    std::optional<JournalStamp> uncleared_journal;
    // How far such a journal is settled, as its record in the vykery directory says (read at the
    // start, written at each settle): lines before it are passed over by every later wrapper too.
    std::optional<JournalMark> journal_mark;
    bool told_uncleared = false;    // "cannot be cleared" is logged once per wrapper
    bool told_mark_unkept = false;  // and so is a mark that cannot be written
    const volatile std::sig_atomic_t* stop = nullptr; // raised by SIGTERM, SIGINT, SIGHUP
    // The watch over the home (its refusal stops us); an inner poll that failed makes it look at
    // once, since the poll may have refused the home, which it would every pass until then.
    HomeWatch* home_watch = nullptr;
    // The age at which the idle sentinel fires a cadence echo commune: ECHO_COMMUNE_WINDOW
    // (echo_fire.h) unless a test shortens it.
    std::chrono::seconds echo_window{900};
    // The orphan check. Self counts as possibly gone only once it has been seen alive (a new agent
    // may start before its Self registers); waited for at most `self_wait_limit`.
    bool self_seen_alive = false;
    std::optional<MonoInstant> self_wait_since;
    std::chrono::seconds self_wait_limit{600};
    std::chrono::milliseconds orphan_grace{5000};  // the second look after an orphan fire

    // A cold state from the command-line values; reads no environment and no file.
    WrapperState(std::string self_id, uint64_t period, uint32_t gen, std::string session_name);

    // ---- lifecycle.cpp
    // Construction: the cold state, then the take-over of "wrapper-state.json" when
    // QEL_WRAPPER_HANDOFF is "1"; QEL_WRAPPER_HANDOFF and VYK_SESSION_ID leave our environment.
    static WrapperState create(std::string self_id, uint64_t period, uint32_t gen, std::string session_name);
    // Marks delivered the init_signoff envelopes that waited in the psyche's spool before we were
    // constructed (none after a take-over, whose signoffs are meant for the running session).
    void drain_stale_init_signoffs();

    // ---- wrapper.cpp
    // The main loop, then `cleanup`. A successful handoff ends the process inside instead.
    void run();
    // One inner poll: its exit code and standard output, nothing when it could not be started.
    std::optional<std::pair<int, std::string>> poll_psyche();

    // ---- journal_recovery.cpp
    // Spools back, with their senders and in order, the deliveries "inflight.jsonl" holds: at the
    // start (`after_end`) those of a wrapper that ended (a cold start sets an init_signoff aside
    // in "undelivered.jsonl" instead, as it drops the ones that waited in the spool), later those
    // of an inner poll that handed nothing over. A line that holds no delivery is set aside in
    // "undelivered.jsonl". The journal is emptied only when every line was settled so; one that
    // cannot be read, or not settled whole, is kept aside ("inflight.jsonl.corrupt-<epoch>"). An
    // unchanged `uncleared_journal` is passed over: all it holds was settled; so are the lines
    // before `journal_mark`, which the start reads (`load_journal_mark`).
    void recover_inflight(bool after_end);
    // Reads the journal's settled mark into `journal_mark`; one that cannot be read is set aside.
    void load_journal_mark();
    // Removes the settled mark: the journal it named is gone or kept aside.
    void forget_journal_mark();
    // Moves the journal aside, saying `why` in the log; a stop signal leaves it to the next wrapper.
    void keep_journal_aside(const std::string& why);
    // Empties the journal, all of whose messages are settled. One that cannot be removed is marked
    // settled up to its end (`read`, the mark of what was just read, else found anew) in its
    // record for the later wrappers and in `uncleared_journal` for this one; logged once.
    void settle_journal(const std::optional<JournalMark>& read = std::nullopt);
    enum class Dispatched { control, resumed, end };
    // Offers one delivery to the control arms, else resumes it into the session; `end` when the
    // loop must stop.
    Dispatched dispatch_message(const std::string& message);
    // Soft stop of the psyche perch (its record stays) and removal of a pid file naming us.
    void cleanup();
    // The one-shot override (cleared, never above `period`), else `period`.
    uint64_t select_pulse_period();
    // The passive-context block of Self's outstanding reminders (empty when none).
    std::string compose_passive_context() const;
    void log(std::string_view message) const;
    // Hands the psyche over to `target`; returns only when the successor could not be started.
    void perform_wrapper_handoff(const std::filesystem::path& target);
    // Publishes (session_uuid, gen, last_fresh_launch) in "wrapper-state.json".
    void publish_state() const;
    bool stopping() const { return stop != nullptr && *stop != 0; }
    // What ends a wait early: a stop signal, or also the psyche's "ready" gone (a stop the wrapper
    // would otherwise outwait, holding up a start that waits for its end).
    enum class WaitEnds { on_stop, on_stop_or_unready };
    // Sleeps `duration`, or less when `ends` says so.
    void wait_or_stop(std::chrono::milliseconds duration, WaitEnds ends = WaitEnds::on_stop) const;
    // A message the host did not take: spooled back to the psyche with its sender for a later
    // pass, or, at its last try, set aside in "undelivered.jsonl".
    void retry_or_set_aside(std::string_view message, int exit_code);
    // Appends {ts, message, exit_code} to "<psyche perch>/undelivered.jsonl"; false (logged, and
    // `set_aside_failed` raised) when it could not.
    bool record_undelivered(std::string_view message, int exit_code);

    // ---- echo_fire.cpp
    // The cadence step: a sentinel at least `echo_window` old starts a detached echo commune over
    // Self's recorded session and is removed; a younger one shortens the next inner poll.
    void fire_echo_commune_if_due();
    // Starts `exe _echo-commune [--force] [--forward-to-self] SESSION SELF PSYCHE` detached; its pid.
    Result<uint32_t> fire_echo_commune_inner(std::string_view session, bool force, bool forward_to_self);
    // The forced echo commune over `prior_session`, outside the cadence gate.
    void fire_echo_commune_force(std::string_view prior_session, bool forward_to_self, std::string_view source);

    // ---- file_drop.cpp
    // Reads our own drop file, hands it to the host session (a commune resumed, a signoff as the
    // final session) and deletes it once taken; Continue, or BreakLoop after a signoff.
    FileDropOutcome process_file_drop(std::string_view kind, std::string_view path);
    // A drop of ours that could not be read: Self is told once why, until the file changes.
    void tell_self_drop_not_read(std::string_view kind, std::string_view path, std::string_view why);
    // The drops Self was told about, by path: the file as it was then (modification time in
    // nanoseconds, inode, size).
    std::map<std::string, std::tuple<int64_t, uint64_t, int64_t>> drops_told;

    // ---- orphan.cpp
    // True when Self is confirmed gone (after the orphan fire, the grace and the init_signoff to
    // the psyche) or never came within `self_wait_limit`: the loop must end.
    bool check_orphan();

    // The dispatchers of the control arms.
    void dispatch_force(std::string_view prior_session, bool forward_to_self, std::string_view source) override {
        fire_echo_commune_force(prior_session, forward_to_self, source);
    }
    FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) override {
        return process_file_drop(kind, path);
    }
    void log_line(std::string_view line) override { log(line); }

    // ---- claude.cpp
    // Starts a fresh host session (3 tries, 5 s apart, a new UUID each, published before its
    // run); true when one was taken. On failure the previous session and launch time come back.
    bool init_session();
    // Feeds `message` and the passive context to the session; a taken run refreshes the "pulse"
    // row of Self's sessions log and adopts a changed session id.
    ResumeResult resume_session_with_exit(std::string_view message);
    // The answer of a taken resume, else nothing.
    std::optional<std::string> resume_session_checked(std::string_view message);
    // The last resume, with an init_signoff envelope: true whenever the host program ran (a run
    // not taken sets the envelope aside in "undelivered.jsonl"), false when it could not start.
    bool final_session(std::string_view message);
    // A pulse the host did not take: the resume again, then the program named by
    // VYK_FALLBACK_HOST, which becomes `cli_binary` when it takes the pulse.
    void handle_pulse_trigger_recovery(std::string_view message);
    // Delivers the REPLY and NOTIFY markers of `answer`, the reply going to the sender of
    // `message` (to Self when there is none, when it is the psyche itself or not a valid id).
    void deliver_markers(std::string_view answer, std::string_view message);
    // Seals Self's sessions log under Self's generation and appends the "boot" row of `session_uuid`;
    // what could not be done (a lock not had, a failed write), one line each.
    static std::vector<std::string> emit_inwrapper_boot(std::string_view self_id, std::string_view session_uuid);
};

// True when a line of `message`, trimmed, begins with "PULSE_TRIGGER".
bool is_pulse_trigger(std::string_view message);

}  // namespace vyk
