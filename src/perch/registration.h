#pragma once
// A perch taking its place in the directory: its record, project history and "ready" marker, or
// an existing record taken over by a new process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "perch/record.h"
#include "sys/result.h"

namespace vyk {

// The state a registration records: Psyche with `psyche`, Live with `live`, else Listener.
PerchState registration_state(bool live, bool psyche);
// Writes the perch's directory, its record (our pid, or `poll_pid`, the poll that holds the perch
// while we register it; `session_id` or a generated one; the host ancestor as parent; the working
// directory for a Live perch), its project history and its "ready" marker. A record that does not
// parse is set aside first. A record whose lock is not had is the error ("cannot lock …"),
// nothing written.
Status register_perch(std::string_view id, std::string_view mode, PerchState state,
                      const std::optional<std::string>& session_id, std::optional<uint32_t> poll_pid = std::nullopt);
// A supervisor's registration: record (our pid, a generated session id, no parent, no working
// directory) and "ready", no project history. Without a parent no host session's clean-up or
// lookup takes the perch for its own, so it outlives the session that started it.
Status register_supervisor_perch(std::string_view id, std::string_view mode, PerchState state);
// Why a record was not taken over: its lock was not had (`locked_out`), or it could not be read
// or written; or, taken over, its "ready" marker could not be written (`not_ready`).
struct TakeOverFailure {
    bool locked_out = false;
    bool not_ready = false;
    std::string text;
};
// Whether a take-over makes the perch ready, as a registration does: a restart does; a handoff's
// successor and the wrapper's inner poll leave "ready" as it is, so a stop stays in force.
enum class MakeReady { no, yes };
// Takes an existing record over for this process: pid set to ours and, when given, the session
// id replaced; the other fields kept; then, with `ready`, the "ready" marker written. No record:
// nothing happens. Nothing is written without the record's lock.
Result<void, TakeOverFailure> take_over_record(std::string_view id, const std::optional<std::string>& session_id,
                                               MakeReady ready = MakeReady::no);

}  // namespace vyk
