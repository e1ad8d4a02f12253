#pragma once
// The receiving end of a perch: registration, the listen loop (spool, loopback frames, timed
// reminders, drop files, pulse trigger, handoff) and one output line per delivery.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/types.h"

namespace vyk {

// The options of `poll` (and, through `id` and `mode`, of `setup`).
struct PollOptions {
    std::string id;
    std::string mode = "listen";
    bool setup = false;
    bool live = false;
    bool psyche = false;
    uint64_t timeout_ms = 500;               // upper bound of one wait on the listener
    std::optional<std::string> session_id;   // instead of a generated one
    std::optional<uint64_t> pulse_interval;  // seconds without a delivery before PULSE_TRIGGER
    bool once = false;                       // exit after the first delivery
};

// The drop files "<dir>/.claude/<id>-commune.md" and "...-signoff.md" that exist, as (kind,
// canonical forward-slash path), "commune" first.
std::vector<std::pair<std::string, std::string>> scan_drop_files(const std::filesystem::path& dir, std::string_view id);

// True when VYK_HANDOFF_CHILD is set (any valid text, the empty one included).
bool is_handoff_child();

// The earlier of now + `pulse_ms` and the second `next_epoch` (none: no reminder), on the
// monotonic clock; saturating at both ends.
std::chrono::steady_clock::time_point compute_loop_deadline(uint64_t pulse_ms, std::optional<int64_t> next_epoch);

// The successor's arguments: "poll", `id`, "listen", then "--psyche", or else "--live" when set.
std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche);

// The state a registration records: Psyche with `psyche`, Live with `live`, else Listener.
PerchState registration_state(bool live, bool psyche);

// Writes the perch's directory, its record (our pid, `session_id` or a generated one, the host
// ancestor as parent, the working directory for a Live perch), its project history and its
// "ready" marker. A record that does not parse is set aside first.
Status register_perch(std::string_view id, std::string_view mode, PerchState state,
                      const std::optional<std::string>& session_id);

// Takes an existing record over for this process: pid set to ours and, when given, the session
// id replaced; the other fields kept. No record: nothing happens.
Status take_over_record(std::string_view id, const std::optional<std::string>& session_id);

// The commands: exit codes 0 (normal end), 1 (refused or failed), 2 (handoff left to the wrapper),
// or the successor's code after a handoff.
int run_setup(const std::string& id, const std::string& mode);
int run_poll(const PollOptions& options);

}  // namespace vyk
