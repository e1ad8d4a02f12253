#pragma once
// Orphan detection: a psyche whose Self is gone runs a last echo commune of Self's session, looks
// again after a grace period and, Self still gone, signs itself off.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vyk {

// How long the orphan fire may run before its process group is ended.
inline constexpr std::chrono::milliseconds kOrphanFireBound = std::chrono::minutes(20);

// The outcome of the orphan fire: the run's exit code and output sizes, never its bytes.
struct DispatchOutcome {
    struct Captured {
        int exit_code = -1;  // -1 when the exit status is not available
        size_t stdout_bytes = 0;
        size_t stderr_bytes = 0;
        bool operator==(const Captured&) const = default;
    };
    struct SpawnFailed {
        std::string error;
        bool operator==(const SpawnFailed&) const = default;
    };
    std::variant<Captured, SpawnFailed> value;
    bool operator==(const DispatchOutcome&) const = default;
};
// "Captured { exit_code: 0, stdout_bytes: 1, stderr_bytes: 2 }" or "SpawnFailed(\"…\")".
std::string describe(const DispatchOutcome& outcome);

// True when the psyche's spool holds an init_signoff envelope that its inner poll will deliver
// (pending and not deferred).
bool signoff_pending(std::string_view psyche_id);

// The second look's result, still gone, is check_orphan's answer.
bool classify_orphan_return(bool still_gone);

// "_echo-commune", "--force", the session id, the Self id, the psyche id: never forwarded to Self.
std::vector<std::string> build_orphan_fire_args(std::string_view session_id, std::string_view self_id,
                                                std::string_view psyche_id);

// The non-empty `session_id` of Self's record; nothing when the record is missing, unreadable or
// has none.
std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id);

// Runs `exe` with `args`, stdin from /dev/null and both streams captured, until it ends or
// `bound` passes (or `stop` is raised).
DispatchOutcome dispatch_orphan_fire(const std::string& exe, const std::vector<std::string>& args,
                                     std::chrono::milliseconds bound = kOrphanFireBound,
                                     const volatile std::sig_atomic_t* stop = nullptr);

}  // namespace vyk
