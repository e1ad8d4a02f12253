#pragma once
// The psyche-download payload: what hands a live agent its saved memory back.

#include <optional>
#include <string>
#include <string_view>

namespace vyk {

// Returns the payload of agent `id`: the memformat block, the stored and the current stamp (with
// commits_since and commits_unpulled), the drift directive when due, the context body and the
// pending sections of the current directory, in that order. None when neither file nor a pending
// section gave content, and for an id failing `validate_id`. Ensures the agent's worktree (which
// runs the legacy migration) before reading.
std::optional<std::string> download_payload(std::string_view id);

// `download_payload` passed whole through `strip_pulse_log`, for a hook: no stamp warning, and an
// agent without context (no context file or memformat in its worktree, no flat file of the
// legacy layout, no drop file in the current directory) gives nothing before any directory is
// made or any git runs.
std::optional<std::string> download_payload_for_injection(std::string_view id);

}  // namespace vyk
