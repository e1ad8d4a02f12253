/*
 * Decides when the wrapper starts a cadence echo commune, and starts every echo commune as a
 * detached child of the program's own executable. `fire_echo_commune_if_due` judges the psyche's
 * ".more-done" sentinel with `fire_decision`. A fresh sentinel only shortens the next pulse. An
 * old or undatable one leads to a spawn for Self's current session, and the sentinel is removed
 * only once that spawn succeeds. Forced runs skip the sentinel altogether and pass "--force". Both
 * paths build their arguments with `build_inner_argv`.
 */
#include "wrapper/echo_fire.h"

#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "perch/paths.h"
#include "perch/record.h"
#include "sys/file_time.h"
#include "sys/proc.h"
#include "sys/spawn.h"
#include "wrapper/control.h"
#include "wrapper/wrapper.h"

namespace vyk {
namespace fs = std::filesystem;

std::string describe(const FireDecision& d) {
    switch (d.kind) {
        case FireDecision::Kind::Fire: return "Fire";
        case FireDecision::Kind::SkipNoSentinel: return "SkipNoSentinel";
        case FireDecision::Kind::SkipSentinelFresh:
            return fmt::format("SkipSentinelFresh {{ remaining: {}s }}", d.remaining.count());
    }
    // Reached only for a kind value outside the three the switch names.
    return "?";
}

fs::path more_done_path(std::string_view psyche_id) { return perch_dir(psyche_id) / ".more-done"; }

std::optional<SentinelAge> sentinel_age(const fs::path& path) {
    const auto created = file_creation_time(path);
    if (!created) return std::nullopt;
    const auto now = std::chrono::system_clock::now();
    // A creation time ahead of the clock gets the largest age, so `fire_decision` fires for it
    // under any window.
    if (*created > now) return SentinelAge(std::numeric_limits<uint64_t>::max());
    return SentinelAge(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *created).count()));
}

FireDecision fire_decision(const fs::path& sentinel, std::chrono::seconds window) {
    std::error_code ec;
    if (!fs::exists(sentinel, ec)) return FireDecision::no_sentinel();
    const auto age = sentinel_age(sentinel);
    // A negative window counts as 0, so any readable age fires.
    const uint64_t window_secs = window.count() < 0 ? 0 : static_cast<uint64_t>(window.count());
    // An unreadable age fires too. Otherwise, with a window of 900 s: an age of 900 fires, and an
    // age of 300 gives fresh with 600 s left.
    if (!age || age->count() >= window_secs) return FireDecision::fire();
    // The subtraction cannot wrap: this line is reached only when the age is below `window_secs`.
    return FireDecision::fresh(std::chrono::seconds(static_cast<int64_t>(window_secs - age->count())));
}

bool should_fire(const fs::path& sentinel, std::chrono::seconds window) {
    return fire_decision(sentinel, window).kind == FireDecision::Kind::Fire;
}

std::vector<std::string> build_inner_argv(std::string_view session_id, std::string_view self_id,
                                          std::string_view psyche_id, bool force, bool forward_to_self) {
    std::vector<std::string> argv{"_echo-commune"};
    if (force) argv.emplace_back("--force");
    if (forward_to_self) argv.emplace_back("--forward-to-self");
    argv.emplace_back(session_id);
    argv.emplace_back(self_id);
    argv.emplace_back(psyche_id);
    return argv;
}

// For example, 42 becomes 60 and 600 stays 600. This keeps a sentinel that is about to ripen from
// asking for a pulse almost at once.
uint64_t clamp_short_pulse(uint64_t secs) { return secs < 60 ? 60 : secs; }

// ---- WrapperState: the echo-commune starts ------------------------------------------------------

Result<uint32_t> WrapperState::fire_echo_commune_inner(std::string_view session, bool force, bool forward_to_self) {
    // Our environment is the child's: VYK_SESSION_ID already left it at construction.
    return spawn_detached_no_inherit(runnable_exe(exe).string(), build_inner_argv(session, self_id, psyche_id, force, forward_to_self),
                                     {});
}

void WrapperState::fire_echo_commune_if_due() {
    const fs::path sentinel = more_done_path(psyche_id);
    const FireDecision decision = fire_decision(sentinel, echo_window);
    if (decision.kind == FireDecision::Kind::SkipSentinelFresh) {
        // The next pulse lands about when the sentinel reaches the window, instead of a full pulse
        // later.
        next_pulse_override = clamp_short_pulse(static_cast<uint64_t>(decision.remaining.count()));
        return;
    }
    // SkipNoSentinel: nothing is due and no override is set.
    if (decision.kind != FireDecision::Kind::Fire) return;
    // The transcript summarised is Self's current session; the id names a file, so only a UUID will do.
    const auto info = read_info_file(info_file(self_id));
    if (!info || !is_uuid_shape(info->session_id)) {
        log("[ECHO-FIRE] cadence: no usable Self session id; skipping");
        return;
    }
    log(fmt::format("[ECHO-FIRE] cadence: spawning _echo-commune session={}", info->session_id));
    const auto pid = fire_echo_commune_inner(info->session_id, false, false);
    if (!pid) {
        log(fmt::format("[ECHO-FIRE] cadence: spawn failed: {}", pid.error()));
        return;  // the sentinel stays: the next pass tries again
    }
    std::error_code ec;
    // Removing the sentinel makes later passes see SkipNoSentinel until the sentinel is made
    // again. A failed removal is ignored, so the next pass may fire once more.
    fs::remove(sentinel, ec);
    log(fmt::format("[ECHO-FIRE] cadence: started pid={}", *pid));
}

void WrapperState::fire_echo_commune_force(std::string_view prior_session, bool forward_to_self,
                                           std::string_view source) {
    log(fmt::format("[FIRE-EC] spawning _echo-commune --force prior_session={} forward_to_self={} source={}",
                    prior_session, forward_to_self ? "true" : "false", source));
    // A forced spawn that fails is only logged; nothing here tries it again.
    if (const auto pid = fire_echo_commune_inner(prior_session, true, forward_to_self); !pid)
        log(fmt::format("[FIRE-EC] spawn failed: {}", pid.error()));
}

}  // namespace vyk
