#include "tracked/commit.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "sys/fd.h"
#include "sys/file_lock.h"
#include "sys/text.h"
#include "tracked/git.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// Outlasts a few queued commits of 500 ms steps.
constexpr std::chrono::milliseconds kCommitLockWait{10000};

// Where git keeps the worktree's index: ".git" itself, or the "gitdir:" of a linked worktree.
fs::path git_dir_of(const fs::path& worktree) {
    const fs::path dot_git = worktree / ".git";
    std::error_code ec;
    if (fs::is_directory(dot_git, ec)) return dot_git;
    const FileRead r = read_whole_file(dot_git.c_str(), {.follow_links = true});  // git's file, read as git reads it
    const std::string_view line = first_line(r.bytes);
    if (r.error || line.rfind("gitdir:", 0) != 0) return {};
    fs::path dir(trim_white_space(line.substr(7)));
    return dir.is_absolute() ? dir : worktree / dir;
}

}  // namespace

std::string cap_short_50(std::string_view body) { return cap_chars(trim_white_space(first_line(body)), 50); }

std::string compose_commit_subject(std::string_view kind, std::string_view agent, std::string_view trigger,
                                   std::string_view body) {
    const std::string capped = cap_short_50(body);
    if (capped.empty()) return fmt::format("{}: {} {}", kind, agent, trigger);
    return fmt::format("{}: {} {} \xE2\x80\x94 {}", kind, agent, trigger, capped);
}

bool remove_stale_index_lock(const fs::path& worktree, std::chrono::seconds max_age) {
    const fs::path dir = git_dir_of(worktree);
    if (dir.empty()) return false;
    const fs::path lock = dir / "index.lock";
    std::error_code ec;
    const auto written = fs::last_write_time(lock, ec);
    if (ec || fs::file_time_type::clock::now() - written < max_age) return false;
    return fs::remove(lock, ec);
}

TrackedResult<void> commit_in_worktree(const fs::path& worktree, const std::vector<std::string>& files,
                                       std::string_view subject, TrailerScope scope,
                                       std::chrono::milliseconds timeout) {
    const std::string wt = git_path_arg(worktree);
    // Commits into one worktree are serialised: a second git meeting the index lock would fail.
    // The lock is git's own directory for the worktree, so nothing appears in the worktree, and
    // a caller holding the worktree directory's lock (the sessions log) can still commit.
    const fs::path admin = git_dir_of(worktree);
    // Without it the commit goes on: git's own index lock then refuses the second writer.
    std::optional<Result<FileLock>> lock;
    if (!admin.empty()) lock.emplace(FileLock::on_directory(admin, kCommitLockWait));
    remove_stale_index_lock(worktree);
    for (const std::string& file : files) {
        if (auto r = run_git_with_timeout({"-C", wt, "add", "--", git_path_arg(file)}, std::nullopt, timeout); !r)
            return fail(map_git_error(r.error()));
    }
    const std::string message = fmt::format("{}\n\n{}", subject, commit_trailers(stamp(), scope));
    auto committed = run_git_with_timeout({"-C", wt, "-c", fmt::format("user.name={}", TRACKED_COMMITTER_NAME), "-c",
                                           fmt::format("user.email={}", TRACKED_COMMITTER_EMAIL), "commit",
                                           "--allow-empty-message", "-m", message},
                                          std::nullopt, timeout);
    if (committed) return {};
    // Nothing left staged means the change is recorded: the files were unchanged, or a commit that
    // outlived its bound had already landed when it was stopped (its commit and ref written, only
    // its clean-up cut short). The look after a time-out gets more room: the machine is slow now.
    const GitError::Kind kind = committed.error().kind;
    const bool timed_out = kind == GitError::Kind::TimedOut;
    if ((kind == GitError::Kind::NonZeroExit || timed_out) &&
        run_git_with_timeout({"-C", wt, "diff", "--cached", "--quiet"}, std::nullopt,
                             timed_out ? std::max(timeout, GIT_SETUP_TIMEOUT) : timeout))
        return {};
    return fail(map_git_error(committed.error()));
}

}  // namespace vyk
