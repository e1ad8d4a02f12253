#pragma once
// The store's git structure itself: the bare "seed" repository and the linked worktrees on it,
// created or repaired. No migration runs here (see `ensure_seed` for the store's entry point).
//
// Creating the seed, repairing a half-done one and adding a worktree run under one flock on the
// tracked root directory itself (no file appears where the migration scans), waited for at most
// 10 s; nothing is created without it. Each step checks first without it and again under it, so a
// commit into an existing worktree never takes it. A repair of a half-done seed that fails prints
// one warning per process and returns the seed: existing worktrees go on taking commits.

#include <filesystem>
#include <string_view>

#include "tracked/error.h"

namespace vyk {

// The seed repository, created on first use (and repaired when an earlier creation stopped
// half-way; a failed repair only warns, once per process). Stale worktree entries are pruned on
// the way.
TrackedResult<std::filesystem::path> prepare_seed();
// The worktree of `kind` for `id` on `seed`, created (or re-added on its existing branch) when
// missing. Files left in a directory without ".git" are set aside and put back over the checkout.
TrackedResult<std::filesystem::path> prepare_worktree(const std::filesystem::path& seed, WorktreeKind kind,
                                                      std::string_view id);

}  // namespace vyk
