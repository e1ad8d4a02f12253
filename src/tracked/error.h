#pragma once
// What the tracked store's operations report when they fail, and the names it gives branches and
// scope folders.

#include <string>
#include <string_view>

#include "sys/result.h"
#include "tracked/git.h"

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

// "a-" + `name` and "p-" + `name`, unchanged otherwise.
std::string agent_branch(std::string_view name);
std::string project_branch(std::string_view name);

}  // namespace vyk
