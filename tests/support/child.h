#pragma once
// Running the built binary from tests: one-shot runs with captured output, and background
// children whose standard output is read line by line.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vyk::test {

using EnvSet = std::vector<std::pair<std::string, std::string>>;

struct RunResult {
    int exit_code = -1;  // 128+N for death by signal N
    std::string out, err;
};

// Runs `argv` (argv[0] a path) in `cwd` (empty: the test's directory) with the test's environment
// plus `env`, its stdin a file holding `stdin_text` (none: /dev/null), and waits at most `timeout`
// (then kills it; exit_code stays -1).
RunResult run(const std::vector<std::string>& argv, const std::optional<std::string>& stdin_text = std::nullopt,
              const EnvSet& env = {}, std::chrono::milliseconds timeout = std::chrono::seconds(60),
              const std::filesystem::path& cwd = {});

// `run` of the vyk binary under test with `args`.
RunResult run_vyk_plain(const std::vector<std::string>& args, const std::optional<std::string>& stdin_text = std::nullopt,
                  const EnvSet& env = {}, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                  const std::filesystem::path& cwd = {});

// The live (not zombie) children of `parent`, in ascending pid order.
std::vector<pid_t> children_of(pid_t parent);

// A background child: stdin /dev/null, stdout a pipe we read, stderr a file we read at the end.
struct ChildOptions {
    EnvSet env;                  // set on top of the test's environment
    std::filesystem::path cwd;   // empty: the test's directory
    bool stdout_closed = false;  // its stdout is a pipe nobody reads: every write fails
    int stdout_pipe_size = 0;    // >0: its stdout pipe holds this many bytes (F_SETPIPE_SZ; 4096 at least)
    // Its stderr is a pipe of 4096 bytes, full before it starts, that only `err` reads: its first
    // write there blocks until then, as on a terminal paused with Ctrl-S.
    bool stderr_blocked = false;
};

class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~Child();  // kills (SIGKILL) and reaps the child when it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The next whole line (without "\n"), waiting at most `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Everything the child has written so far and not yet read, waiting `linger` for more.
    std::string read_available(std::chrono::milliseconds linger = std::chrono::milliseconds(0));
    // At most `max` bytes of what it wrote and we have not read, waiting at most `wait` for some:
    // a reader that takes a little at a time.
    std::string read_some(size_t max, std::chrono::milliseconds wait);
    // Closes our end of its stdout: its next write fails.
    void close_stdout();
    // Its stdout pipe, which we have not read, holds all it can: its next write there blocks.
    bool stdout_full() const;
    void signal(int sig);
    // The exit code once it ended within `timeout`, else nothing.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // What it wrote to stderr so far (with `stderr_blocked`, read now: its blocked write goes on).
    std::string err() const;

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string buffer_;
    std::filesystem::path err_path_;
    int err_fd_ = -1;               // the blocked stderr pipe's end, else -1
    mutable size_t err_filler_ = 0;  // bytes of it still to pass over: ours, put there to fill it
    mutable std::string err_text_;
    std::optional<int> status_;
};

std::vector<std::string> vyk_argv(const std::vector<std::string>& args);

}  // namespace vyk::test
