#include "tracked/git.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "sys/dir_anchor.h"
#include "sys/env.h"
#include "sys/spawn.h"
#include "sys/text.h"
#include "sys/utf8.h"

extern char** environ;

namespace vyk {
namespace {

// The store's git runs must never act on the caller's repository (a hook's GIT_INDEX_FILE or
// GIT_DIR) nor take the caller's identity, signing, hooks path or templates; and git must speak
// the C locale so its messages match what we look for. GIT_EXEC_PATH only says where git's own
// programs are, so it stays.
void scrub_store_environment(RunOptions& options) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (name.substr(0, 4) == "GIT_" && name != "GIT_EXEC_PATH") options.unset.emplace_back(name);
    }
    options.unset.emplace_back("LANGUAGE");
    options.set = {{"LC_ALL", "C"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
}

std::function<void(const GitRunReport&)>& run_observer() {
    static std::function<void(const GitRunReport&)> observer;
    return observer;
}

// Runs `argv` as `run_process` does and tells the observer how long it took.
Result<RunOutcome> run_observed(const std::vector<std::string>& argv, const RunOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    auto run = run_process(argv, options);
    if (const auto& observer = run_observer()) {
        const std::vector<std::string> args(argv.begin() + 1, argv.end());
        observer({args, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start),
                  options.timeout.value_or(std::chrono::milliseconds(0)), run && run->timed_out});
    }
    return run;
}

// `bound`, or the test suite's floor when that is longer.
std::chrono::milliseconds floored(std::chrono::milliseconds bound) {
    const auto text = env_nonempty(GIT_BOUND_FLOOR_ENV);
    if (!text || text->size() > 7 || text->find_first_not_of("0123456789") != std::string::npos) return bound;
    return std::max(bound, std::chrono::milliseconds(std::stoll(*text)));
}

}  // namespace

void set_git_run_observer(std::function<void(const GitRunReport&)> observer) { run_observer() = std::move(observer); }

std::string GitError::text() const {
    switch (kind) {
    case Kind::SpawnFailed: return "git: spawn failed (binary missing?)";
    case Kind::TimedOut: return "git: timed out";
    case Kind::NonZeroExit: return "git: nonzero exit: " + one_line(detail);
    case Kind::Io: return "git: io error: " + detail;
    }
    return {};
}

Result<std::string, GitError> run_git_with_timeout(const std::vector<std::string>& args,
                                                   const std::optional<std::string>& stdin_bytes,
                                                   std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.stdin_bytes = stdin_bytes;
    options.timeout = floored(timeout);
    scrub_store_environment(options);
    auto run = run_observed(argv, options);
    if (!run) return fail(GitError::spawn_failed());
    if (run->timed_out) return fail(GitError::timed_out());
    // git names the paths it was given, ours through the home's open directory among them.
    if (run->exit_code != 0) return fail(GitError::non_zero_exit(anchored_as_text(to_valid_utf8(run->std_err))));
    return trim_white_space(to_valid_utf8(run->std_out));
}

std::optional<std::string> git_output_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "-C", git_path_arg(dir)};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.timeout = floored(GIT_QUERY_TIMEOUT);
    options.set = {{"LC_ALL", "C"}};
    auto run = run_observed(argv, options);
    if (!run || run->timed_out || run->exit_code != 0 || !is_valid_utf8(run->std_out)) return std::nullopt;
    return trim_white_space(run->std_out);
}

std::string git_path_arg(const std::filesystem::path& path) {
    std::string text = to_valid_utf8(path.native());
    if (path.is_relative() && !text.empty() && text[0] == '-') text.insert(0, "./");
    return text;
}

}  // namespace vyk
