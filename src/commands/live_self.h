#pragma once
// The live agent of this host session, for the `live` commands whose id may be left out.

#include <optional>
#include <string>

namespace vyk {

// The failure line when this session has no live agent.
inline constexpr const char* kNoLivePerch = "NO_PERCH: no live agent for this session";

// This session's perch (found as `whoami` finds it) when its id passes the Self id rule and its
// record says it is a live agent (state live); else nothing.
std::optional<std::string> own_live_perch();

// True when `id` passes the Self id rule; otherwise prints "INVALID_ID:<id>" on stderr.
bool self_id_valid(const std::string& id);

// The given id when it passes the Self id rule, else "INVALID_ID:<id>" printed; without an id,
// `own_live_perch`, else `kNoLivePerch` printed. Nothing when a line was printed.
std::optional<std::string> self_id_or_own(const std::optional<std::string>& given);

}  // namespace vyk
