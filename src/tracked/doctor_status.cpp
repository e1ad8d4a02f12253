/*
 * Builds the doctor report on the seed repository's worktrees from git's text output: which
 * worktrees exist, which scope their branch maps to, whether they hold uncommitted changes or
 * local commits, and which are orphaned. doctor_status drives the git calls, while
 * parse_worktree_porcelain, reverse_map_branch and parse_prune_orphans turn raw output into values
 * and can be fed text directly. Every query is bounded by GIT_QUERY_TIMEOUT, and a failed query
 * reads as empty output, so a worktree git cannot inspect shows as clean instead of stopping the
 * report. The stream operators print the structs with their fields in a fixed order.
 */
#include "tracked/doctor_status.h"

#include <algorithm>
#include <filesystem>

#include "perch/paths.h"
#include "sys/text.h"
#include "sys/utf8.h"
#include "tracked/git.h"

namespace vyk {
namespace {

std::string run_or_empty(const std::vector<std::string>& args) {
    auto r = run_git_with_timeout(args, std::nullopt, GIT_QUERY_TIMEOUT);
    return r ? *r : std::string();
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Yields one more item than there are newlines: "a\nb\n" gives "a", "b", "", and empty text gives
// one empty line, so callers skip empty lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

WorktreeState state_of(const std::string& path) {
    const std::string wt = git_path_arg(path);
    uint64_t modified = 0;
    // Each non-empty porcelain line is one changed or untracked path.
    for (std::string_view line : split_lines(run_or_empty({"-C", wt, "status", "--porcelain"})))
        if (!line.empty()) ++modified;
    if (modified > 0) return WorktreeState::dirty(modified);
    // The trailing "--" keeps HEAD read as a revision, never as a path.
    const std::string count = trim_white_space(run_or_empty({"-C", wt, "rev-list", "--count", "HEAD", "--"}));
    uint64_t commits = 0;
    // Only all-digit output is parsed; anything else, or a count too large for stoull, becomes 0.
    if (!count.empty() && std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        try {
            commits = std::stoull(count);
        } catch (const std::out_of_range&) {
            commits = 0;
        }
    }
    // The first commit is not counted as local: 3 commits give local_only(2), while 1 or 0 give
    // clean.
    return commits > 1 ? WorktreeState::local_only(commits - 1) : WorktreeState::clean();
}

}  // namespace

TrackedStatus doctor_status() {
    TrackedStatus status;
    // Only a failure to start git marks it missing; any other failure of the probe lets the report
    // go on.
    if (auto probe = run_git_with_timeout({"--version"}, std::nullopt, GIT_QUERY_TIMEOUT);
        !probe && probe.error().kind == GitError::Kind::SpawnFailed) {
        status.git_missing = true;
        return status;
    }
    const std::filesystem::path seed = seed_path();
    std::error_code ec;
    // Without a HEAD the seed counts as not set up: rows stay empty and seed_initialized stays
    // false.
    if (!std::filesystem::exists(seed / "HEAD", ec)) return status;
    const std::string s = git_path_arg(seed);
    for (const RawWorktreeEntry& e : parse_worktree_porcelain(run_or_empty({"-C", s, "worktree", "list", "--porcelain"}))) {
        if (e.bare) {
            status.rows.push_back({WorktreeScope::Bare, "", "", WorktreeState::clean()});
            continue;
        }
        // A prunable worktree is reported as an orphan under its last path component, not as a
        // row; a name that is not well-formed UTF-8 is dropped.
        if (e.prunable) {
            const std::string last = std::filesystem::path(e.path).filename().native();
            if (!last.empty() && is_valid_utf8(last)) status.orphans.push_back(last);
            continue;
        }
        // Detached worktrees, and branches outside the a-/p- scheme, are left out of the rows.
        if (!e.branch) continue;
        auto mapped = reverse_map_branch(*e.branch);
        if (!mapped) continue;
        // substr(11) drops "refs/heads/", which reverse_map_branch has already required.
        status.rows.push_back({mapped->first, mapped->second, e.branch->substr(11), state_of(e.path)});
    }
    // Names git's dry-run prune would remove are added unless the listing already gave them, so
    // each orphan appears once.
    for (std::string& name : parse_prune_orphans(run_or_empty({"-C", s, "worktree", "prune", "--dry-run", "--verbose"})))
        if (std::find(status.orphans.begin(), status.orphans.end(), name) == status.orphans.end())
            status.orphans.push_back(std::move(name));
    status.seed_initialized = true;
    return status;
}

std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) text += raw[i];
    std::vector<RawWorktreeEntry> entries;
    size_t start = 0;
    while (start <= text.size()) {
        // Entries are separated by an empty line, and start jumps past both newlines; a trailing
        // "\n\n" leaves an empty last block, which is skipped for having no path.
        size_t cut = text.find("\n\n", start);
        if (cut == std::string::npos) cut = text.size();
        const std::string_view block = std::string_view(text).substr(start, cut - start);
        start = cut + 2;
        std::optional<std::string> path;
        RawWorktreeEntry entry;
        for (std::string_view line : split_lines(block)) {
            const std::string trimmed = trim_white_space_end(line);
            if (trimmed.empty()) continue;
            // Example: the block "worktree /s/w\nbranch refs/heads/a-x" gives path "/s/w" and
            // branch "refs/heads/a-x".
            if (starts_with(trimmed, "worktree ")) path = trimmed.substr(9);
            else if (starts_with(trimmed, "branch ")) entry.branch = trimmed.substr(7);
            else if (trimmed == "bare") entry.bare = true;
            else if (trimmed == "prunable" || starts_with(trimmed, "prunable ")) entry.prunable = true;
        }
        // A block without a "worktree " line is no entry, whatever else it holds.
        if (!path) continue;
        entry.path = std::move(*path);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<std::pair<WorktreeScope, std::string>> reverse_map_branch(std::string_view branch) {
    if (!starts_with(branch, "refs/heads/")) return std::nullopt;
    const std::string_view rest = branch.substr(11);
    for (const auto& [prefix, scope] : {std::pair{std::string_view("a-"), WorktreeScope::Agent},
                                        std::pair{std::string_view("p-"), WorktreeScope::Project}}) {
        if (!starts_with(rest, prefix)) continue;
        // A prefix with no name after it, such as refs/heads/a-, maps to nothing; refs/heads/p-web
        // gives (Project, "web").
        if (rest.size() == 2) return std::nullopt;
        return std::pair{scope, std::string(rest.substr(2))};
    }
    return std::nullopt;
}

std::vector<std::string> parse_prune_orphans(std::string_view text) {
    std::vector<std::string> names;
    for (std::string_view raw : split_lines(text)) {
        const std::string line = trim_white_space(raw);
        const size_t at = line.find("worktrees/");
        // Only lines that start with "Removing" and mention "worktrees/" count. The name runs to
        // the first ':' or white space: "Removing worktrees/a-x: gitdir file points to
        // non-existent location" gives "a-x".
        if (!starts_with(line, "Removing") || at == std::string::npos) continue;
        const size_t from = at + 10;
        size_t to = from;
        while (to < line.size() && line[to] != ':' && !is_white_space(static_cast<unsigned char>(line[to]))) ++to;
        // An empty name, as in "Removing worktrees/: ...", is dropped.
        if (to > from) names.push_back(line.substr(from, to - from));
    }
    return names;
}

std::ostream& operator<<(std::ostream& os, WorktreeScope s) {
    return os << (s == WorktreeScope::Agent ? "Agent" : s == WorktreeScope::Project ? "Project" : "Bare");
}

std::ostream& operator<<(std::ostream& os, const WorktreeState& s) {
    switch (s.kind) {
    case WorktreeState::Kind::Clean: return os << "Clean";
    case WorktreeState::Kind::Dirty: return os << "Dirty { modified: " << s.modified << " }";
    case WorktreeState::Kind::LocalOnly: return os << "LocalOnly { commits: " << s.commits << " }";
    }
    // A kind outside the three cases prints nothing.
    return os;
}

std::ostream& operator<<(std::ostream& os, const WorktreeRow& r) {
    return os << "WorktreeRow { scope: " << r.scope << ", name: \"" << r.name << "\", branch: \"" << r.branch
              << "\", state: " << r.state << " }";
}

std::ostream& operator<<(std::ostream& os, const RawWorktreeEntry& e) {
    // An absent branch prints as None; a present one is printed in quotes.
    return os << "RawWorktreeEntry { path: \"" << e.path << "\", branch: " << (e.branch ? "\"" + *e.branch + "\"" : "None")
              << ", bare: " << (e.bare ? "true" : "false") << ", prunable: " << (e.prunable ? "true" : "false") << " }";
}

}  // namespace vyk
