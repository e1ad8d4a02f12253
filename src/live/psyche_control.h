#pragma once
// Running a live agent's psyche from a shell: stopping an agent, rebooting its psyche, clearing a
// stopped psyche's run state.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "live/start.h"
#include "perch/stop.h"
#include "sys/result.h"

namespace vyk {

// True when `self_id` names a live agent: its perch's record is in state live, its psyche perch's
// in state psyche, it has a status record, or its wrapper runs. What has none of them (a typo, a
// stranger, a plain perch of that id) is never an agent to start, revive or sign off.
bool live_agent_known(std::string_view self_id);

// Stops the psyche perch, then Self's (`stop_perch` each, one "Stopped" line per perch), so the
// wrapper ends at its next ready check without finding Self gone first; when no wrapper runs, what
// a dead one left is ended (`end_dead_wrapper_leftovers`). `found` false when neither perch had
// anything to stop; a poll of either that could not be ended is `poll_lives_on`.
PerchStop stop_live_agent(const std::string& self_id);

// Waits up to 10 s for a running wrapper to be in its inner poll (between host runs), stops the
// psyche perch, waits up to 10 s for the wrapper to end, then starts the agent again as a revive,
// with the period the ended wrapper ran with (else the default). Errors, each leaving the agent
// as it was: "NO_PERCH:{id}" for an unknown agent; "REBOOT_BUSY:{id} (wrapper pid {} still
// running)" for a wrapper that stays busy (or took a message as it was stopped: its ready marker
// is put back, so it goes on after that run); or the start's own.
Result<StartOutcome> reboot_live_agent(const std::string& self_id);

// Resets the run state of the psyche of `self_id`: removes "wrapper-state.json", ".more-done", the
// wrapper pid file and the markers; record, spool, log and stored context stay. Error while the
// wrapper runs: "PSYCHE_RUNNING:{psyche} (stop it first)".
Status clear_psyche_run_state(std::string_view self_id);

}  // namespace vyk
