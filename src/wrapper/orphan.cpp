/*
 * Decides whether a psyche wrapper should end because its Self is gone. check_orphan returns false
 * while Self lives, while a signoff waits in the spool, or while a never-seen Self is still within
 * its wait limit. Once a Self that was seen is found gone, it fires an echo commune for Self's
 * session, waits out a grace period and looks again. Self still gone, it delivers an init signoff
 * when the ready file exists. The free functions here are the steps it calls.
 */
#include "wrapper/orphan.h"

#include <system_error>

#include <fmt/format.h>

#include "live/signoff.h"
#include "messaging/deliver.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/record.h"
#include "sys/fatal.h"
#include "sys/proc.h"
#include "sys/quote.h"
#include "sys/spawn.h"
#include "sys/time.h"
#include "tracked/stamp.h"
#include "wrapper/control.h"
#include "wrapper/wrapper.h"

namespace vyk {
namespace fs = std::filesystem;

std::string describe(const DispatchOutcome& outcome) {
    // Captured prints its sizes; any other outcome is read as SpawnFailed, the variant's only
    // other alternative.
    if (const auto* c = std::get_if<DispatchOutcome::Captured>(&outcome.value))
        return fmt::format("Captured {{ exit_code: {}, stdout_bytes: {}, stderr_bytes: {} }}", c->exit_code,
                           c->stdout_bytes, c->stderr_bytes);
    return "SpawnFailed(" + quote_debug(std::get<DispatchOutcome::SpawnFailed>(outcome.value).error) + ")";
}

bool signoff_pending(std::string_view psyche_id) {
    // A spool that cannot be read counts as no signoff pending, so the orphan check goes on.
    const auto rows = peek_all(psyche_id, vykery_dir());
    if (!rows) return false;
    // A deferred row waits for hooks a psyche never runs: no inner poll hands it to us.
    for (const SpoolRow& row : *rows)
        if (!row.deferred && is_init_signoff_envelope(row.body)) return true;
    return false;
}

bool classify_orphan_return(bool still_gone) { return still_gone; }

std::vector<std::string> build_orphan_fire_args(std::string_view session_id, std::string_view self_id,
                                                std::string_view psyche_id) {
    return {"_echo-commune", "--force", std::string(session_id), std::string(self_id), std::string(psyche_id)};
}

std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id) {
    // A missing or unreadable record and an empty session_id both give nothing, and check_orphan
    // then skips the fire.
    auto info = read_info_file(info_file(self_id));
    if (!info || info->session_id.empty()) return std::nullopt;
    return std::move(info->session_id);
}

DispatchOutcome dispatch_orphan_fire(const std::string& exe, const std::vector<std::string>& args,
                                     std::chrono::milliseconds bound, const volatile std::sig_atomic_t* stop) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.timeout = bound;
    options.stop = stop;
    auto r = run_process(argv, options);
    // Only a failed start is SpawnFailed. A run ended by `bound` or `stop` still yields an outcome
    // and is Captured with its output sizes.
    if (!r) return {DispatchOutcome::SpawnFailed{r.error()}};
    return {DispatchOutcome::Captured{r->exit_code, r->std_out.size(), r->std_err.size()}};
}

// ---- WrapperState: the orphan check -------------------------------------------------------------

bool WrapperState::check_orphan() {
    // After a handoff, Self counts as seen, so a Self found gone goes straight to the fire and not
    // to the new-agent wait.
    if (hydrated_from_handoff) self_seen_alive = true;  // our predecessor saw Self
    if (self_is_alive(self_id)) {
        self_seen_alive = true;
        return false;
    }
    // A signoff that landed in the spool while we were busy (a resume) comes first: its final
    // session is what Self asked for.
    if (signoff_pending(psyche_id)) {
        log("orphan check: signoff pending, letting it run");
        return false;
    }
    if (!self_seen_alive) {
        // A new agent (a fork, a start before Self registers) has no Self yet, not a gone one.
        const auto now = std::chrono::steady_clock::now();
        // The first look without Self starts the wait clock. With a limit of 60s, the first check
        // 60s or more after that one returns true.
        if (!self_wait_since) {
            self_wait_since = now;
            log("waiting for Self perch " + self_id);
            return false;
        }
        if (now - *self_wait_since < self_wait_limit) return false;
        log(fmt::format("Self perch {} not seen alive within {}s; ending without an orphan fire", self_id,
                        self_wait_limit.count()));
        return true;
    }

    // With no session id, only the fire is skipped; the grace period and signoff still follow.
    if (const auto session = read_self_session_uuid_from_info(self_id)) {
        log("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)");
        const DispatchOutcome outcome =
            dispatch_orphan_fire(runnable_exe(exe).string(), build_orphan_fire_args(*session, self_id, psyche_id), kOrphanFireBound,
                                 stop);
        if (const auto* c = std::get_if<DispatchOutcome::Captured>(&outcome.value))
            log(fmt::format("[ECHO-FIRE] orphan-path: exit={} stdout_bytes={} stderr_bytes={}", c->exit_code,
                            c->stdout_bytes, c->stderr_bytes));
        else
            log("[ECHO-FIRE] orphan-path: spawn FAILED: " + std::get<DispatchOutcome::SpawnFailed>(outcome.value).error);
    } else {
        log("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
    }

    log("Self parent session is gone (orphan detected via parent_pid), entering grace period before INIT_SIGNOFF");
    wait_or_stop(orphan_grace);
    if (self_is_alive(self_id)) {
        log("Self parent recovered during grace period, continuing normally");
        return classify_orphan_return(false);
    }
    if (signoff_pending(psyche_id)) {
        log("orphan check: signoff pending, letting it run");
        return classify_orphan_return(false);
    }
    log("Self parent confirmed gone after grace period, delivering INIT_SIGNOFF");
    const std::string envelope = compose_init_signoff_payload(format_local_rfc3339(), stamp(), std::nullopt);
    std::error_code ec;
    // The error_code form of exists returns false on error, so a ready file that cannot be checked
    // means no signoff.
    if (fs::exists(ready_file(psyche_id), ec))
        (void)run_guarded([&] { deliver_body_anonymous(psyche_id, envelope); });
    // Reached only with Self still gone, so the answer is true whether or not the signoff went
    // out.
    return classify_orphan_return(true);
}

}  // namespace vyk
