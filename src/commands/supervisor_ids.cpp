/*
 * Start-up steps shared by the Spine and Touch supervisors. The id pair is checked before anything
 * else, so a refused pair changes nothing. Only then are stop signals installed, the session
 * variables cleared and the perch lock taken.
 */
#include "commands/supervisor_ids.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "live/boot_spine.h"
#include "perch/id_validate.h"
#include "messaging/handoff.h"
#include "wrapper/lifecycle.h"
#include "wrapper/log.h"

namespace vyk {

std::optional<std::string> supervisor_self_checked(const std::string& spine, const std::string& touch) {
    auto self = supervisor_self_of(spine, touch);
    if (!self) {
        // The spine id is at fault unless it is a Spine id of its own; then the touch id is.
        const bool spine_ok = spine.ends_with("-spine") &&
                              supervisor_self_of(spine, spine.substr(0, spine.size() - 6) + "-touch").has_value();
        // With spine "x-spine" and touch "y-touch", "x-spine" pairs with "x-touch", so "y-touch"
        // is named; 6 is the length of "-spine".
        std::fprintf(stderr, "%s\n", invalid_id_line(spine_ok ? touch : spine).c_str());
    }
    return self;
}

std::optional<std::string> supervisor_start(std::string_view command, std::string_view role, const std::string& spine,
                                            const std::string& touch, const std::string& perch_id,
                                            std::string_view lock_file, Fd& lock, int& exit_code) {
    auto self = supervisor_self_checked(spine, touch);
    if (!self) {
        exit_code = 2;
        return std::nullopt;
    }
    install_stop_signals();
    leave_session_environment();
    auto taken = acquire_perch_lock(perch_id, lock_file, kSupervisorLockWait);
    if (!taken) {
        // A lock already held names the other supervisor's role and perch; any other failure
        // passes on its own text.
        const std::string why = taken.error().held ? fmt::format("another {} runs for {}", role, perch_id) : taken.error().text;
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(command.size()), command.data(), why.c_str());
        // Detached, our stderr is nobody's: `boot-spine` points at the log.
        append_log_line(spine_log_path(*self), fmt::format("{}: not started: {}", command, why));
        exit_code = 1;
        return std::nullopt;
    }
    // The caller's Fd keeps the lock for as long as it holds it; on every failure `lock` is left
    // as it was.
    lock = std::move(*taken);
    return self;
}

void leave_session_environment() {
    ::unsetenv("VYK_SESSION_ID");
    ::unsetenv(WRAPPER_HANDOFF_ENV);
    ::unsetenv(UNDER_WRAPPER_ENV);
}

}  // namespace vyk
