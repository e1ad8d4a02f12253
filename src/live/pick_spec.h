#pragma once
// The agent-picker spec: one JSON object that tells the host-side `/qel:live` command what to put to
// the user when a live agent is to be launched ("prompt-new", "all-live", "auto", "pick"), or what
// is known about a name the user typed ("resolve"). Built from the current directory's agent-id
// list, the perch records and the perches' liveness; reads only.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/json_fwd.h"

namespace vyk::pick_spec {

struct Starter {
    std::string_view name;
    std::string_view description;
};
// The ten starter agents offered when a repository has no agents yet, in their fixed order.
extern const std::array<Starter, 10> STARTER_POOL;

// One agent of the history: its id and when it was last active (Unix seconds, 0 when unknown).
struct HistoryEntry {
    std::string id;
    int64_t last_active = 0;
};

// `resolve_spec(*name)` when a name is given (an empty one too), else `history_spec()`; a home
// that cannot be reached or used is a fatal stop, as in every command.
Json build_spec(const std::optional<std::string>& name);
// "prompt-new", "all-live", "auto" or "pick", chosen from the current directory's agent-id list.
Json history_spec();
Json prompt_new_spec();
// Up to three live agents offered to fork; `cwd` is the current directory for comparisons.
Json all_live_spec(const std::vector<HistoryEntry>& live, int64_t now, const std::filesystem::path& cwd);
Json auto_spec(std::string_view id);
// Up to three offline agents offered, every one of them listed in the body.
Json pick_list_spec(const std::vector<HistoryEntry>& offline, int64_t now);
// What is known of `name`: in this repository's history, live anywhere, and the other
// repositories it has perches in; the error form when `name` is no valid id.
Json resolve_spec(std::string_view name);

// The cleaned last component of the current directory, else nothing.
std::optional<std::string> repo_prefix();
// Only ASCII letters, digits, "-" and "_" kept, at most 52 of them; nothing when none is left.
std::optional<std::string> sanitize_repo_prefix(std::string_view name);
// "<prefix>-<name>", or `name` alone without a prefix.
std::string starter_label(const std::optional<std::string>& prefix, std::string_view name);
// False only when the perch `id` recorded a directory other than `cwd` (a missing or unreadable
// record, or one without a directory, counts as this repository).
bool agent_in_this_repo(std::string_view id, const std::filesystem::path& cwd);

// The current directory, canonical when it can be made so (empty when unknown): the one form both
// sides of every directory comparison take.
std::filesystem::path comparison_dir(const std::filesystem::path& dir);
std::filesystem::path current_comparison_dir();

}  // namespace vyk::pick_spec
