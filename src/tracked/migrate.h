#pragma once
// The legacy flat layout: an agent's files lay in the tracked root as "<id>.log", "<id>.md" and
// "<id>-memformat.xml". `migrate_legacy` moves each into the agent's worktree as "daemon.log",
// "live_context.md" and "memformat.xml" and commits each agent's files in one commit. Warnings
// and the summary line go to stderr; once the flat files are gone it does nothing.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "tracked/error.h"

namespace vyk {

// Returns the number of agents whose migration commit succeeded; fails (Io) only when the
// tracked root cannot be listed. A call made while one runs on the same thread returns 0 at once.
// `orphan_recovery` marks the subjects of a sweep made after the store was set up.
TrackedResult<uint64_t> migrate_legacy(bool orphan_recovery);
// True when a flat file of agent `id` lies in the tracked root `root` (a valid id only).
bool legacy_files_present(const std::filesystem::path& root, std::string_view id);

}  // namespace vyk
