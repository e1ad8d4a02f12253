#pragma once
// Commits in agent worktrees: one commit per recorded change, whatever number of files it
// touches, under the store's fixed identity, with the provenance trailers of the caller's project.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tracked/error.h"
#include "tracked/stamp.h"

namespace vyk {

// The trimmed first line of `body`, cut to 50 characters plus U+2026 when longer.
std::string cap_short_50(std::string_view body);

// "{kind}: {agent} {trigger} — {capped body}", or without " — …" when the capped body is empty.
std::string compose_commit_subject(std::string_view kind, std::string_view agent, std::string_view trigger,
                                   std::string_view body);

// Stages `files` (relative to `worktree`) one by one and commits them with `subject` and the
// trailers of a fresh stamp of the current directory; each git step bounded by `timeout`.
// Nothing to commit (every file unchanged) is success. A commit step that timed out is followed
// by one bounded look (`git diff --cached --quiet`, max(bound, 2000 ms)): nothing left staged
// means the commit landed before git was stopped (or there was nothing to commit), and it counts
// as made; only staged changes left behind are the failure "git timed out". Context saves, the
// sessions log's seal and a fork's commit all go through here. Commits into one worktree are
// serialised by an flock on that worktree's git directory ("seed/worktrees/<name>"), at most
// 10 s: a second git meeting the index lock would fail, and the sessions log's lock on the
// worktree directory stays free for its own commit.
TrackedResult<void> commit_in_worktree(const std::filesystem::path& worktree, const std::vector<std::string>& files,
                                       std::string_view subject, TrailerScope scope,
                                       std::chrono::milliseconds timeout);

// The index lock of `worktree` ("<gitdir>/index.lock"), removed when older than `max_age`: no
// store step lasts that long, so it was left by a git killed at its deadline. Returns whether a
// lock was removed.
bool remove_stale_index_lock(const std::filesystem::path& worktree,
                             std::chrono::seconds max_age = std::chrono::seconds(30));

}  // namespace vyk
