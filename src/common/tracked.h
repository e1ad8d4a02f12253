#pragma once
// The tracked store: one bare repository "seed" beneath the tracked root holding every branch,
// one linked worktree per agent ("agents/<id>" on "a-<id>") and per project ("projects/<name>"
// on "p-<name>"). The ensure calls are idempotent: each returns the path of what it ensures,
// creating or putting it back as needed.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/git.h"
#include "common/result.h"

namespace vyk {

// The fixed identity of every commit the store makes, given to git on the command line only.
inline constexpr const char* TRACKED_COMMITTER_NAME = "qel-bootstrap";
inline constexpr const char* TRACKED_COMMITTER_EMAIL = "qel-bootstrap@localhost";

struct TrackedError {
    enum class Kind { GitUnavailable, GitFailed, Io, InvalidId, WorktreeFailed, InvalidTrigger };
    Kind kind = Kind::Io;
    // GitFailed: the message; Io: the error's text; InvalidId / InvalidTrigger: the value as
    // passed in; WorktreeFailed: git's stderr as one line.
    std::string detail;

    static TrackedError git_unavailable() { return {Kind::GitUnavailable, {}}; }
    static TrackedError git_failed(std::string m) { return {Kind::GitFailed, std::move(m)}; }
    static TrackedError io(std::string m) { return {Kind::Io, std::move(m)}; }
    static TrackedError invalid_id(std::string id) { return {Kind::InvalidId, std::move(id)}; }
    static TrackedError worktree_failed(std::string m) { return {Kind::WorktreeFailed, std::move(m)}; }
    static TrackedError invalid_trigger(std::string t) { return {Kind::InvalidTrigger, std::move(t)}; }

    // The display text, e.g. "git unavailable — tracked-dir not versioned",
    // "invalid id: \"../etc\" (must match [A-Za-z0-9_-]+)".
    std::string text() const;
    // Diagnostics only: the variant name and, when it has one, its payload quoted in parentheses.
    std::string debug() const;
};

template <class T>
using TrackedResult = Result<T, TrackedError>;

enum class WorktreeKind { Agent, Project };

// True when `id` is non-empty and only ASCII letters, digits, "_" and "-"; no length limit.
bool validate_id_chars(std::string_view id);

// SpawnFailed -> GitUnavailable (printing the git-unavailable warning once per process),
// TimedOut -> GitFailed "git timed out", NonZeroExit -> GitFailed with git's stderr as one
// line, Io -> Io.
TrackedError map_git_error(const GitError& e);

// "agents" or "projects".
std::string scope_dir_name(WorktreeKind kind);

// The seed repository, created on first use (and repaired when an earlier creation stopped
// half-way); runs the legacy migration before returning.
TrackedResult<std::filesystem::path> ensure_seed();
// The worktree of `kind` for `id`, created (or re-added on its existing branch) when missing.
TrackedResult<std::filesystem::path> ensure_worktree(WorktreeKind kind, std::string_view id);
TrackedResult<std::filesystem::path> ensure_agent_worktree(std::string_view id);
TrackedResult<std::filesystem::path> ensure_project_worktree(std::string_view name);

}  // namespace vyk
