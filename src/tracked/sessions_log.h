#pragma once
// "sessions.log" in each agent worktree: one JSON line per (host session id, trigger) pair with
// the time of its latest occurrence. Rows gather uncommitted until the next fresh host session
// seals them into one commit and empties the file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>



#include "tracked/error.h"

namespace vyk {

struct SessionEntry {
    std::string ts;            // UTC, "2026-05-20T08:00:00Z"
    std::string session_uuid;  // the host session id, stored as given
    std::string trigger;       // "boot", "pulse", "commune" or "signoff"

    bool operator==(const SessionEntry&) const = default;
};

// True exactly for "boot", "pulse", "commune" and "signoff".
bool validate_trigger(std::string_view trigger);

// The rows of `text` in order; blank pieces skipped, malformed ones dropped silently.
std::vector<SessionEntry> parse_session_lines(std::string_view text);

// {"ts":…,"session_uuid":…,"trigger":…} followed by "\n".
std::string compose_session_line(std::string_view ts, std::string_view session_uuid, std::string_view trigger);

// The current UTC time in the `ts` form.
std::string session_timestamp_now();

// Adds the row for (`session_uuid`, `trigger`) to the agent's log, or refreshes the `ts` of the
// existing one in place; no commit. Holds the worktree's lock; a log that exists but cannot be
// read, or whose lock is not had ("cannot lock …"), is left as it is (Io).
TrackedResult<void> append_session_entry(std::string_view agent_id, std::string_view session_uuid,
                                         std::string_view trigger);

// Commits a non-blank log as "sessions: {id} seal gen {generation}" and empties it; a missing or
// blank log is a successful no-op. Without the worktree's lock nothing is committed or emptied (Io).
TrackedResult<void> seal_and_rotate(std::string_view agent_id, uint32_t generation);

// The highest generation of the agent's "sessions: {id} seal gen {generation}" commits (one query
// bounded like every other), else nothing: no worktree, no such commit, or git failed.
std::optional<uint32_t> highest_sealed_generation(std::string_view agent_id);

}  // namespace vyk
