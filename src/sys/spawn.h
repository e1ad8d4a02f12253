#pragma once
// Child processes. Every descriptor we open is close-on-exec and the child also closes every
// descriptor above 2, but for the children of `run_process`, which keep the anchored directories
// (`sys/dir_anchor`) at their numbers; stdin is /dev/null unless the caller feeds it; signal dispositions are reset
// and the mask emptied in the child. Argument vectors pass as they are: there is no shell. A
// captured child is read by one thread polling both pipes; after a signal the loop takes the time
// left afresh.

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sys/result.h"

namespace vyk {

// (name, value) pairs. Passed to a spawn, an EMPTY list inherits the caller's environment and a
// NON-EMPTY list replaces it whole. Entries whose name is empty or holds "=" or NUL are dropped.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// posix_spawn attributes under which the child starts with every signal at its default and none
// blocked, whatever this process ignores or masks; `own_group` also gives it a process group of its
// own, so a time-out can end it with everything it started.
class SpawnAttributes {
public:
    explicit SpawnAttributes(bool own_group = false);
    ~SpawnAttributes();
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }
    // The first failed setting (an errno value), 0 when every one took: spawn only when 0.
    int error() const { return error_; }

private:
    void note(int rc);
    posix_spawnattr_t attr_;
    int error_ = 0;
};

// posix_spawn file actions whose every call is checked: `error` is the first failure.
class SpawnFileActions {
public:
    SpawnFileActions();
    ~SpawnFileActions();
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    void dup2(int fd, int target);
    void close(int fd);
    void close_from(int fd);
    void chdir(const std::string& dir);
    const posix_spawn_file_actions_t* get() const { return &actions_; }
    int error() const { return error_; }

private:
    void note(int rc);
    posix_spawn_file_actions_t actions_;
    int error_ = 0;
};

// A wait status as an exit code: the exit status, 128+N for death by signal N, -1 otherwise.
int exit_code_of(int wait_status);

struct SpawnOutput {
    int exit_code = -1;     // the exit status; 128+N for death by signal N; -1 when unreadable
    std::string std_out;    // everything the child wrote to stdout, undecoded
    std::string std_err;    // everything the child wrote to stderr, undecoded
};

// Runs `exe` with `args`, captures both streams and waits for it (no time-out).
Result<SpawnOutput> spawn_capture_no_inherit(const std::string& exe, const std::vector<std::string>& args,
                                             const EnvList& env);

// Starts `exe` with `args` detached (double fork, setsid, no standard streams) so it outlives the
// caller's process group and never becomes our zombie; returns its pid.
Result<uint32_t> spawn_detached_no_inherit(const std::string& exe, const std::vector<std::string>& args,
                                           const EnvList& env);

// Returns the NUL-terminated "name=value" entries for `env`, none (empty) for an empty list.
std::vector<std::string> build_env_block(const EnvList& env);

// The caller's whole environment as pairs, for callers that change one variable.
EnvList current_environment();
// `env` with every entry named `name` removed and (`name`, `value`) appended.
EnvList with_env(EnvList env, const std::string& name, const std::string& value);

// The general facility: an argument vector (argv[0] looked up on PATH when it holds no "/"),
// optional standard input, captured output, an optional deadline.
struct RunOptions {
    std::optional<std::string> stdin_bytes;             // fed then closed; /dev/null when none
    std::optional<std::chrono::milliseconds> timeout;   // none: wait for ever
    std::string cwd;                                    // empty: the caller's directory
    EnvList env;                                        // empty: inherit; else replaces
    std::vector<std::string> unset;                     // names removed from the inherited env
    std::vector<std::pair<std::string, std::string>> set;  // set on top of the inherited env
    // When it turns non-zero (a signal handler sets it) the group is ended as at the deadline,
    // but with 3 s between SIGTERM and SIGKILL so the child can finish its own clean-up (SIGKILL
    // at once when the child has already ended: what is left of its group goes then).
    const volatile std::sig_atomic_t* stop = nullptr;
    // Asked at the same steps as `stop` while the child runs; true ends it as `stop` does.
    std::function<bool()> stop_when;
    // The child gets SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG): a caller
    // killed outright leaves no child running. Started by fork and exec instead of posix_spawn,
    // which cannot set it; only for callers that start it from the thread that waits for it.
    bool die_with_parent = false;
};

struct RunOutcome {
    int exit_code = -1;     // as in SpawnOutput
    std::string std_out;
    std::string std_err;
    bool timed_out = false; // the deadline passed: the process group got SIGTERM, then SIGKILL
    bool stopped = false;   // `stop` was raised: the process group got SIGTERM (SIGKILL 3 s later)
};

// Runs `argv` in its own process group. At the deadline the whole group gets SIGTERM and, 250 ms
// later, SIGKILL; after the child ends its pipes are drained for at most 2 s more, so a grandchild
// holding them cannot hold the caller. Fails only when the program could not be started.
Result<RunOutcome> run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// Whether `name` names an executable file: as a path when it holds "/", else in a PATH directory.
bool program_on_path(const std::string& name);

// Marks a child description as windowless: no meaning on Linux, kept for callers' symmetry.
template <class T>
T& no_window(T& description) { return description; }

}  // namespace vyk
