#pragma once
// The Spine and Touch supervisors of one live agent, as the rest of the system sees them: their
// ids, whether they run, the Spine's restart record and budget, the dead-psyche marker the Touch
// sends, and `live boot-spine`, which starts them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

namespace vyk {

// "PSYCHE_DEAD: " (13 characters), then the psyche's perch id.
inline constexpr std::string_view PSYCHE_DEAD_MARKER = "PSYCHE_DEAD: ";

// The id after the first marker in `message`, up to the first "<" or line feed, trimmed; nothing
// when there is no marker, or the id is empty or holds anything but ASCII letters, digits, "-"
// and "_". Only the first marker counts.
std::optional<std::string_view> extract_psyche_dead_id(std::string_view message);

// ---- Ids and processes -----------------------------------------------------------------------

// "<S>-spine" and "<S>-touch".
std::string spine_id_of(std::string_view self_id);
std::string touch_id_of(std::string_view self_id);
// S when `spine` is "<S>-spine" and `touch` "<S>-touch" for one and the same valid Self id S.
std::optional<std::string> supervisor_self_of(std::string_view spine, std::string_view touch);

// True when words 1 to 3 of `argv` are `_spine-wrapper <S>-spine <S>-touch` (`_touch-wrapper …`).
bool argv_runs_spine_of(const std::vector<std::string>& argv, std::string_view self_id);
bool argv_runs_touch_of(const std::vector<std::string>& argv, std::string_view self_id);
// The pid of the Spine (Touch) record when it is a number naming a live process that runs the
// Spine (Touch) of `self_id` in this home (it has the home's directory open); a reused pid,
// another program's or another home's supervisor's, counts as none.
std::optional<uint32_t> running_spine_pid(std::string_view self_id);
std::optional<uint32_t> running_touch_pid(std::string_view self_id);

// "<Spine perch>/spine.log", shared by the Spine and its Touch.
std::filesystem::path spine_log_path(std::string_view self_id);

// ---- The restart record and budget -------------------------------------------------------------

inline constexpr int64_t RESTART_WINDOW_SECS = 600;
inline constexpr uint32_t RESTART_BUDGET = 3;  // restarts within the window; the next death gives up
// The waits before tries 1 to 3, in seconds: the first death is restarted at once.
using RestartDelays = std::array<int64_t, RESTART_BUDGET>;
inline constexpr RestartDelays DEFAULT_RESTART_DELAYS{0, 10, 60};

// "restarts.json" in the Spine's perch: {"gen":G,"restarts":[epoch,…],"gave_up":false}, and
// "failed":[epoch,…] after it when a restart could not be made.
struct RestartRecord {
    uint32_t gen = 0;
    std::vector<int64_t> restarts;  // the restarts made
    bool gave_up = false;
    std::vector<int64_t> failed;  // the restarts tried that failed: they spend the budget, but no death is behind them
    bool operator==(const RestartRecord&) const = default;
};
std::filesystem::path restarts_file(std::string_view self_id);
// The record, for the Spine; a missing file is an empty one, a malformed one is set aside and
// counts as empty.
RestartRecord read_restart_record(std::string_view self_id);
// The same for readers that only look (`live list`, `doctor`): a malformed file is left where it is.
RestartRecord peek_restart_record(std::string_view self_id);
// Replaces the file whole.
Status write_restart_record(std::string_view self_id, const RestartRecord& record);
// `record` with only the times of the window kept (`count_recent`'s rule): older ones and future
// ones (the clock was set back, or a hand-written file) dropped, so the file stays small and
// what it holds is what counts. Pure.
RestartRecord prune_restart_record(RestartRecord record, int64_t now);

struct RestartPlan {
    bool give_up = false;
    int64_t delay_secs = 0;  // from now
    uint32_t try_number = 0;  // 1..RESTART_BUDGET
    bool operator==(const RestartPlan&) const = default;
};
// The times of `history` within the window: 0 <= now - t < 600 (a future time, after the clock was
// set back, is not recent). Pure.
uint32_t count_recent(const std::vector<int64_t>& history, int64_t now);
// Counts the restarts of `history` within the window (`count_recent`): 0 -> now (try 1), 1 -> in
// 10 s, 2 -> in 60 s (by `delays`), 3 or more -> give up. Pure.
RestartPlan plan_restart(const std::vector<int64_t>& history, int64_t now,
                         const RestartDelays& delays = DEFAULT_RESTART_DELAYS);

// ---- Status and start ------------------------------------------------------------------------

enum class SpineStatus { none, stopped, watching, no_touch, gave_up };
// "none", "stopped", "watching", "no-touch", "gave-up".
std::string_view spine_status_text(SpineStatus s);
// none: no Spine perch; stopped: no Spine runs; gave-up: it runs and gave up in the status
// record's generation; watching or no-touch: it runs, with or without its Touch.
SpineStatus spine_status(std::string_view self_id);

struct BootSpineOutcome {
    uint32_t spine_pid = 0;
    std::optional<uint32_t> touch_pid;  // nothing: the Touch did not run within the wait
    bool already_running = false;
};
// `live boot-spine`: checks `self_id`, then, under the Spine's boot lock, starts the Spine
// detached unless one runs, and waits up to 10 s for it and its Touch. A running Spine whose
// "ready" or whose Touch's "ready" is gone is ending: it is waited for (up to 10 s) and replaced.
// Errors are the lines to print: "INVALID_ID:…", "NO_PERCH:…" (no live agent, `live_agent_known`),
// "SPINE_ID_TAKEN:…", "SPINE_NOT_STARTED:…", "cannot start …".
Result<BootSpineOutcome> boot_spine(std::string_view self_id);

}  // namespace vyk
