#pragma once
// The live-agent listings: Self perches with whether their psyche runs, and the psyche perches
// with their wrapper, generation and session name.

#include <cstdint>
#include <string>
#include <vector>

#include "perch/list_filter.h"
#include "perch/queries.h"

namespace vyk {

// The perches that stand for live agents, in the order given (sorted by id, as `known_perches`
// gives them): every perch in state live (a Self), and every psyche perch whose wrapper runs while
// its Self has no perch in state live (an agent started without one, or one whose Self perch
// went), a psyche perch whose record cannot be read among them.
std::vector<KnownPerch> live_agent_perches(std::vector<KnownPerch> perches);

// Whether `live list` in `mode` shows `p` (of `live_agent_perches`): by its perch's online state,
// as `list` does, and in the listings of online perches also when the agent's wrapper runs.
bool live_agent_shown(const KnownPerch& p, ListMode mode);

// `format_perch_lines` of `perches` (of `live_agent_perches`), each ending " psyche:" and
// "running", "starting", "stopped", "dead" or "gave-up", then " spine:" and the agent's
// `spine_status`. Reads only.
std::vector<std::string> live_agent_lines(const std::vector<KnownPerch>& perches, int64_t now);

// One line per perch in state psyche (and per psyche perch whose record cannot be read while its
// wrapper runs), sorted by id: the id, "running pid N" ("running (pid
// unknown)" when only its lock shows a wrapper) or "stopped", "gen G"
// and the session name of the agent's status record ("-" for what is unknown).
std::vector<std::string> psyche_lines();

}  // namespace vyk
