#pragma once
// The tracked store's health for the doctor: can git start, does the seed exist, which agent and
// project worktrees git knows and what is pending in each, which worktree entries are stale.
// Changes nothing in the store.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyk {

enum class WorktreeScope { Agent, Project, Bare };

// What is pending in a worktree: `modified` is set only for Dirty, `commits` only for LocalOnly.
struct WorktreeState {
    enum class Kind { Clean, Dirty, LocalOnly };
    Kind kind = Kind::Clean;
    uint64_t modified = 0;  // Dirty: entries git reports as changed or untracked
    uint64_t commits = 0;   // LocalOnly: commits reachable from the worktree's HEAD, less one

    static WorktreeState clean() { return {Kind::Clean, 0, 0}; }
    static WorktreeState dirty(uint64_t modified) { return {Kind::Dirty, modified, 0}; }
    static WorktreeState local_only(uint64_t commits) { return {Kind::LocalOnly, 0, commits}; }
    bool operator==(const WorktreeState&) const = default;
};

struct WorktreeRow {
    WorktreeScope scope = WorktreeScope::Bare;
    std::string name;    // agent id or project name; empty for the Bare row
    std::string branch;  // without "refs/heads/"; empty for the Bare row
    WorktreeState state;
    bool operator==(const WorktreeRow&) const = default;
};

struct TrackedStatus {
    std::vector<WorktreeRow> rows;     // in the order of git's worktree listing
    std::vector<std::string> orphans;  // stale entries: prunable ones first, then the dry run's
    bool seed_initialized = false;
    bool git_missing = false;
};

// One block of `git worktree list --porcelain`.
struct RawWorktreeEntry {
    std::string path;
    std::optional<std::string> branch;  // e.g. "refs/heads/a-quarn"; absent when bare or detached
    bool bare = false;
    bool prunable = false;
    bool operator==(const RawWorktreeEntry&) const = default;
};

TrackedStatus doctor_status();

std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text);
// "refs/heads/a-<name>" -> (Agent, name), "refs/heads/p-<name>" -> (Project, name), else nothing.
std::optional<std::pair<WorktreeScope, std::string>> reverse_map_branch(std::string_view branch);
// The names of "Removing worktrees/<name>: …" lines, in order, repeats kept.
std::vector<std::string> parse_prune_orphans(std::string_view text);

// Diagnostic renderings.
std::ostream& operator<<(std::ostream& os, WorktreeScope s);
std::ostream& operator<<(std::ostream& os, const WorktreeState& s);
std::ostream& operator<<(std::ostream& os, const WorktreeRow& r);
std::ostream& operator<<(std::ostream& os, const RawWorktreeEntry& e);

}  // namespace vyk
