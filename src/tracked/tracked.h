#pragma once
// The tracked store: one bare repository "seed" beneath the tracked root holding every branch,
// one linked worktree per agent ("agents/<id>" on "a-<id>") and per project ("projects/<name>"
// on "p-<name>"). The ensure calls are idempotent: each returns the path of what it ensures,
// creating or putting it back as needed; the first one also moves a legacy flat layout in.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tracked/error.h"

namespace vyk {

// The seed repository, created on first use (and repaired when an earlier creation stopped
// half-way); runs the legacy migration before returning.
TrackedResult<std::filesystem::path> ensure_seed();
// The worktree of `kind` for `id`, created (or re-added on its existing branch) when missing.
TrackedResult<std::filesystem::path> ensure_worktree(WorktreeKind kind, std::string_view id);
TrackedResult<std::filesystem::path> ensure_agent_worktree(std::string_view id);
TrackedResult<std::filesystem::path> ensure_project_worktree(std::string_view name);

// Ensures the agent's worktree, then commits `files` there in the Agent scope, each git step
// bounded by `timeout`.
TrackedResult<void> commit_agent_payload_with_timeout(std::string_view agent_id, const std::vector<std::string>& files,
                                                      std::string_view subject, std::chrono::milliseconds timeout);
// The same with 500 ms per git step.
TrackedResult<void> commit_agent_payload(std::string_view agent_id, const std::vector<std::string>& files,
                                         std::string_view subject);

}  // namespace vyk
