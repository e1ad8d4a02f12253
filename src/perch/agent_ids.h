#pragma once
// The project-local list of live agents used in this project, ".claude/LIVE_AGENT_IDS.json"
// relative to the current directory, with when each was last active. Best effort: reading never
// fails and a bump never reports a failed write; only a bump that cannot have the list's lock
// says so (and writes nothing).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

namespace vyk {

struct AgentEntry {
    std::string id;
    std::string last_active;  // "%Y-%m-%dT%H:%M:%SZ" when we wrote it; verbatim as read
    bool operator==(const AgentEntry&) const = default;
};

struct LiveAgentIds {
    std::vector<AgentEntry> ids;  // file order; new agents go last
    std::string last_used;        // the agent last bumped with Start or Revive; "" for none
    uint32_t version = 2;         // as read (1 when absent); every write stores 2
};

// Why an agent is bumped. Start and Revive (the values below 2) also move `last_used`.
enum class BumpKind : uint8_t { Start = 0, Revive = 1, ReAttach = 2, Commune = 3, EchoCommune = 4 };

namespace agent_ids {

// ".claude/LIVE_AGENT_IDS.json", resolved against the current directory when used.
std::filesystem::path live_agent_ids_path();

// `read_from(live_agent_ids_path())`.
LiveAgentIds read();
// The list at `path`; empty when missing, unreadable or not JSON (the last says so on stderr).
LiveAgentIds read_from(const std::filesystem::path& path);
// Replaces `path` whole with the version-2 form of `list`, creating its parent directories.
Status write_to(const std::filesystem::path& path, const LiveAgentIds& list);

// `bump_at(live_agent_ids_path(), id, kind)`.
Status bump(std::string_view id, BumpKind kind);
// Refreshes (or appends) the entry `id` with the current time under the file's lock. A file
// that exists but cannot be read or parsed is first renamed to "<name>.corrupt-<epoch>". An
// error (one line naming the list and its lock) only when the lock cannot be had: then nothing
// is changed.
Status bump_at(const std::filesystem::path& path, std::string_view id, BumpKind kind);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string current_iso_utc();
// Unix seconds of an RFC 3339 date-time (offset applied, fraction dropped); 0 when it does not parse.
int64_t iso_to_epoch(std::string_view text);
// The modification time of `path` as "%Y-%m-%dT%H:%M:%SZ"; the epoch when it cannot be read.
std::string file_mtime_iso(const std::filesystem::path& path);

}  // namespace agent_ids
}  // namespace vyk
