#include "tracked/worktree.h"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "perch/paths.h"
#include "sys/dirs.h"
#include "sys/file_lock.h"
#include "sys/output.h"
#include "sys/text.h"
#include "sys/utf8.h"
#include "tracked/git.h"

namespace vyk {
namespace {

using Args = std::vector<std::string>;

std::atomic<bool> g_repair_warned{false};  // the failed-repair warning is printed once per process

// Creating the seed or a worktree takes the tracked root's lock (the directory itself, so no file
// appears where the migration scans), long enough to outlast a cold creation under load. Nothing
// is created without it: two creators at once would race in git's steps and in setting a
// worktree's early files aside.
constexpr std::chrono::milliseconds kCreationLockWait{10000};
Result<FileLock> creation_lock() { return FileLock::on_directory(tracked_root(), kCreationLockWait); }

Result<std::string, GitError> git(const Args& args, std::chrono::milliseconds timeout,
                                  const std::optional<std::string>& input = std::nullopt) {
    return run_git_with_timeout(args, input, timeout);
}

// The eight creation steps. Each is safe to repeat, so a creation that stopped half-way is
// finished by running them all again.
TrackedResult<void> run_cold_steps(const fs::path& seed) {
    const std::string s = git_path_arg(seed);
    const std::string name = fmt::format("user.name={}", TRACKED_COMMITTER_NAME);
    const std::string email = fmt::format("user.email={}", TRACKED_COMMITTER_EMAIL);
    for (const Args& step : {Args{"init", "--bare", s}, Args{"-C", s, "config", "gc.worktreePruneExpire", "never"},
                             Args{"-C", s, "config", "core.autocrlf", "false"},
                             Args{"-C", s, "config", "core.eol", "lf"}}) {
        if (auto r = git(step, GIT_SETUP_TIMEOUT); !r) return fail(map_git_error(r.error()));
    }
    auto tree = git({"-C", s, "hash-object", "-t", "tree", "--stdin"}, GIT_SETUP_TIMEOUT, std::string());
    if (!tree) return fail(map_git_error(tree.error()));
    auto commit = git({"-C", s, "-c", name, "-c", email, "commit-tree", *tree, "-m", "init: tracked seed"},
                      GIT_SETUP_TIMEOUT);
    if (!commit) return fail(map_git_error(commit.error()));
    for (const Args& step : {Args{"-C", s, "update-ref", "refs/heads/main", *commit},
                             Args{"-C", s, "symbolic-ref", "HEAD", "refs/heads/main"}}) {
        if (auto r = git(step, GIT_SETUP_TIMEOUT); !r) return fail(map_git_error(r.error()));
    }
    return {};
}

void prune(const std::string& seed) { (void)git({"-C", seed, "worktree", "prune"}, GIT_QUERY_TIMEOUT); }

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Moves every entry of `from` over the same name in `to`, merging directories; the first
// failure is returned, and what could not be moved stays in `from`.
std::error_code move_over(const fs::path& from, const fs::path& to) {
    std::error_code first, ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path target = to / it->path().filename();
        const bool src_dir = it->symlink_status(ec).type() == fs::file_type::directory;
        const bool dst_dir = fs::symlink_status(target, ec).type() == fs::file_type::directory;
        std::error_code step;
        if (src_dir && dst_dir) {
            step = move_over(it->path(), target);
            if (!step) fs::remove(it->path(), step);
        } else {
            if (dst_dir) fs::remove_all(target, step);
            if (!step) fs::rename(it->path(), target, step);
        }
        if (step && !first) first = step;
        ec.clear();
    }
    return first ? first : ec;
}

TrackedResult<fs::path> add_worktree(const std::string& seed, const std::string& relative, const std::string& branch,
                                     const fs::path& worktree) {
    auto added = git({"-C", seed, "worktree", "add", relative, "-b", branch, "main"}, GIT_SETUP_TIMEOUT);
    if (added) return worktree;
    const GitError& e = added.error();
    switch (e.kind) {
    case GitError::Kind::TimedOut: return fail(TrackedError::git_failed("worktree add timed out"));
    case GitError::Kind::Io:
    case GitError::Kind::SpawnFailed: return fail(map_git_error(e));
    case GitError::Kind::NonZeroExit: break;
    }
    std::string lower = e.detail;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("already exists") == std::string::npos && lower.find("already used by worktree") == std::string::npos)
        return fail(TrackedError::worktree_failed(one_line(e.detail)));
    // A branch or directory left by an earlier worktree: check the existing branch out again.
    prune(seed);
    auto again = git({"-C", seed, "worktree", "add", relative, branch}, GIT_SETUP_TIMEOUT);
    if (again) return worktree;
    switch (again.error().kind) {
    case GitError::Kind::TimedOut: return fail(TrackedError::git_failed("worktree add (fallback) timed out"));
    case GitError::Kind::NonZeroExit: return fail(TrackedError::worktree_failed(one_line(again.error().detail)));
    default: return fail(map_git_error(again.error()));
    }
}

}  // namespace

TrackedResult<fs::path> prepare_seed() {
    const fs::path seed = seed_path();
    const std::string s = git_path_arg(seed);
    if (path_exists(seed / "HEAD")) {
        prune(s);
        // A creation that stopped after "init" leaves HEAD but no main branch: finish it. The
        // repair serves new worktrees only; when it fails, the worktrees already there still
        // take their commits, so it warns and the seed is returned all the same.
        const auto main_missing = [&] {
            auto main = git({"-C", s, "rev-parse", "--verify", "-q", "refs/heads/main^{commit}"}, GIT_QUERY_TIMEOUT);
            return !main && main.error().kind == GitError::Kind::NonZeroExit;
        };
        if (main_missing()) {
            // Another process may be creating the seed right now: ask again once it is done.
            // Without the lock the repair waits for a later use; the seed serves as it is.
            const auto lock = creation_lock();
            if (lock && main_missing()) {
                if (auto r = run_cold_steps(seed); !r && !g_repair_warned.exchange(true, std::memory_order_relaxed))
                    write_stderr(fmt::format("WARNING: tracked seed repair failed: {} (existing worktrees still versioned)\n",
                                             r.error().text()));
            }
        }
        return seed;
    }
    const auto lock = creation_lock();
    if (!lock) return fail(TrackedError::io(lock.error()));
    if (path_exists(seed / "HEAD")) return seed;  // made by another process while we waited
    if (auto made = make_dirs(seed); !made) return fail(TrackedError::io(made.error()));
    if (auto r = run_cold_steps(seed); !r) return fail(r.error());
    return seed;
}

TrackedResult<fs::path> prepare_worktree(const fs::path& seed_dir, WorktreeKind kind, std::string_view id) {
    if (!validate_id_chars(id)) return fail(TrackedError::invalid_id(std::string(id)));
    const std::string s = git_path_arg(seed_dir);
    prune(s);
    const fs::path worktree = kind == WorktreeKind::Agent ? agent_worktree_path(id) : project_worktree_path(id);
    if (path_exists(worktree / ".git")) return worktree;
    // Concurrent first uses of one id would race to add the same worktree; the loser's fallback
    // and prune could then break the winner's checkout.
    const auto lock = creation_lock();
    if (!lock) return fail(TrackedError::io(lock.error()));
    if (path_exists(worktree / ".git")) return worktree;
    const std::string relative = fmt::format("../{}/{}", scope_dir_name(kind), id);
    const std::string branch = kind == WorktreeKind::Agent ? agent_branch(id) : project_branch(id);

    // Files written while git was unavailable sit in a directory git will not add over: set them
    // aside, add the worktree, then put them back over the checkout.
    std::error_code ec;
    fs::path aside;
    if (fs::is_directory(worktree, ec)) {
        aside = worktree.parent_path() / fmt::format(".{}.aside-{}", id, ::getpid());
        fs::rename(worktree, aside, ec);
        if (ec) return fail(TrackedError::io(ec.message()));
    }
    // "agents" and "projects" are ours, for the user alone; git makes the worktree inside.
    (void)make_dirs(worktree.parent_path());
    auto added = add_worktree(s, relative, branch, worktree);
    if (aside.empty()) return added;
    if (!added) {
        fs::remove(worktree, ec);  // only when git left an empty directory behind
        fs::rename(aside, worktree, ec);
        return added;
    }
    if (auto moved = move_over(aside, worktree))
        return fail(TrackedError::io(fmt::format("cannot restore {}: {}", printable(aside.native()), moved.message())));
    fs::remove(aside, ec);
    return worktree;
}

}  // namespace vyk
