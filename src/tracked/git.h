#pragma once
// Bounded runs of the git program. Every run has a deadline: at it git's process group gets
// SIGTERM (git removes its lock files), then SIGKILL, so a hung git, hook or child of git that
// keeps the pipes open can never hold up a hook, a commune or a signoff.
//
// Git is always run with an argument vector, never a shell line; user text goes after `--`, and a
// stored commit id must be 4 to 64 hex digits before it reaches git (`is_commit_id_text`). The
// store's own runs drop `GIT_DIR`, `GIT_WORK_TREE`, `GIT_INDEX_FILE`, `GIT_OBJECT_DIRECTORY`,
// `GIT_COMMON_DIR`, `GIT_AUTHOR_*`, `GIT_COMMITTER_*`, the other `GIT_*` location and identity
// variables and `LANGUAGE`, and set `LC_ALL=C`, `GIT_CONFIG_GLOBAL=/dev/null` and
// `GIT_CONFIG_NOSYSTEM=1`. Queries of the user's own project (the provenance stamp) keep the user's
// environment and only set `LC_ALL=C`.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sys/result.h"

namespace vyk {

// Bounds: queries, prunes, status listings and ordinary commit steps; seed and worktree creation
// and migration commit steps.
inline constexpr std::chrono::milliseconds GIT_QUERY_TIMEOUT{500};
inline constexpr std::chrono::milliseconds GIT_SETUP_TIMEOUT{2000};
// The test suite's least bound, in milliseconds, for every git run of a process that has it in its
// environment (the hook budget still ends a hook's runs): on a loaded machine git outlasts the
// bounds above, which only the tests about them may meet. The program never sets it.
inline constexpr const char* GIT_BOUND_FLOOR_ENV = "VYK_TEST_GIT_BOUND_FLOOR_MS";

// The failure of one `run_git_with_timeout`.
struct GitError {
    enum class Kind { SpawnFailed, TimedOut, NonZeroExit, Io };
    Kind kind = Kind::SpawnFailed;
    // NonZeroExit: git's stderr, UTF-8 repaired, untrimmed. Io: the error's own text.
    std::string detail;

    static GitError spawn_failed() { return {Kind::SpawnFailed, {}}; }
    static GitError timed_out() { return {Kind::TimedOut, {}}; }
    static GitError non_zero_exit(std::string err) { return {Kind::NonZeroExit, std::move(err)}; }
    static GitError io(std::string err) { return {Kind::Io, std::move(err)}; }

    // "git: spawn failed (binary missing?)", "git: timed out", "git: nonzero exit: {}" (stderr
    // folded into one trimmed line), "git: io error: {}".
    std::string text() const;
};

// Runs git with `args` as they are (callers put "-C" <dir> first), feeding `stdin_bytes` when
// given (a pipe, also when empty; /dev/null when absent), bounded by `timeout`. The run never sees
// the caller's git location or identity variables nor user or system configuration, and speaks
// the C locale. Returns the trimmed, UTF-8 repaired standard output.
Result<std::string, GitError> run_git_with_timeout(const std::vector<std::string>& args,
                                                   const std::optional<std::string>& stdin_bytes,
                                                   std::chrono::milliseconds timeout);

// One finished bounded git run, as its diagnostics see it.
struct GitRunReport {
    const std::vector<std::string>& args;  // after "git"
    std::chrono::milliseconds elapsed;
    std::chrono::milliseconds bound;
    bool timed_out;
};
// Calls `observer` after every bounded git run of this process (none is set by the program
// itself): a test that fails can then say how long its git steps took.
void set_git_run_observer(std::function<void(const GitRunReport&)> observer);

// Runs git "-C" `dir` `args` in the caller's environment with LC_ALL=C, stderr discarded, bounded
// by 500 ms. Returns the trimmed output when git succeeds and it is valid UTF-8, else nothing.
std::optional<std::string> git_output_in(const std::filesystem::path& dir, const std::vector<std::string>& args);

// `path` as git argument text (bad UTF-8 replaced); a relative path starting with "-" gets "./"
// in front so git can never read it as an option.
std::string git_path_arg(const std::filesystem::path& path);

}  // namespace vyk
