/*
 * Starts the built binary and other programs for tests. `run` sends stdin, stdout and stderr
 * through temporary files, waits with a deadline and reads the output files after the child ends.
 * `Child` keeps the program running with its stdout on a pipe that the `read_*` methods drain into
 * one shared `buffer_`, and its stderr on a file, or on a pre-filled pipe read by `err`. `wait`
 * reaps the child and caches the code in `status_`; `signal` and the destructor check that cache.
 * `children_of` scans /proc for a parent's live children.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/load_miss.h"
#include "sys/fd.h"
#include "sys/proc.h"
#include "sys/spawn.h"

extern char** environ;

namespace vyk::test {
namespace {

using Clock = std::chrono::steady_clock;

// The test's environment, minus every variable that `set` names, followed by `set`'s own entries:
// with PATH=/bin in environ and {PATH, /x} in `set`, only PATH=/x comes out, at the end.
std::vector<std::string> merged_env(const EnvSet& set) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [n, v] : set) replaced = replaced || n == name;
        if (!replaced) out.push_back(entry);
    }
    for (const auto& [n, v] : set) out.push_back(n + "=" + v);
    return out;
}

// The pointers point into `v`'s strings, so `v` must outlive the result and must not change; the
// trailing null ends the array as exec expects.
std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The pid keeps names from different test processes apart, and the atomic counter keeps apart the
// names made by threads of one process, so files do not collide.
std::filesystem::path unique_file(const char* tag) {
    static std::atomic<int> n{0};
    return std::filesystem::temp_directory_path() /
           ("vyk-child-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" + tag);
}

pid_t spawn(const std::vector<std::string>& argv, const EnvSet& env, int in_fd, int out_fd, int err_fd,
            const std::filesystem::path& cwd = {}) {
    std::vector<std::string> a = argv, e = merged_env(env);
    auto av = c_strings(a), ev = c_strings(e);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    // dup2 clears close-on-exec on 0, 1 and 2, and closefrom closes every other descriptor, so the
    // child inherits only its three standard streams.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    const vyk::SpawnAttributes attr;
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, a[0].c_str(), &fa, attr.get(), av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns an error number instead of setting errno, so the message takes its text
    // from `rc`.
    if (rc != 0) throw std::runtime_error("spawn " + a[0] + ": " + std::strerror(rc));
    return pid;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::vector<std::string> vyk_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VYK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

RunResult run(const std::vector<std::string>& argv, const std::optional<std::string>& stdin_text, const EnvSet& env,
              std::chrono::milliseconds timeout, const std::filesystem::path& cwd) {
    const auto in_path = unique_file("in"), out_path = unique_file("out"), err_path = unique_file("err");
    { std::ofstream(in_path, std::ios::binary) << stdin_text.value_or(""); }
    const int in_fd = stdin_text ? ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC) : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    RunResult r;
    // Our copies are closed right after the spawn, so the child holds the only open descriptors to
    // these files.
    const pid_t pid = spawn(argv, env, in_fd, out_fd, err_fd, cwd);
    ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
    const auto end = Clock::now() + timeout;
    int status = 0;
    // Polls without blocking every 2 ms until the child ends or the deadline passes.
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            r.exit_code = exit_code_of(status);
            break;
        }
        // On timeout the child is killed and reaped so that no zombie stays behind, and
        // `exit_code` keeps its -1.
        if (Clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The output is read only after the child has ended, so the files hold everything it wrote.
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    std::error_code ec;
    // Removal uses an error code, so a file that cannot be removed does not throw.
    for (const auto& p : {in_path, out_path, err_path}) std::filesystem::remove(p, ec);
    return r;
}

RunResult run_vyk_plain(const std::vector<std::string>& args, const std::optional<std::string>& stdin_text, const EnvSet& env,
                  std::chrono::milliseconds timeout, const std::filesystem::path& cwd) {
    const auto begun = Clock::now();
    RunResult r = run(vyk_argv(args), stdin_text, env, timeout, cwd);
    // Passes the arguments, the elapsed wall time in milliseconds and the captured stderr to
    // `note_vyk_run`.
    note_vyk_run(args, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun), r.err);
    return r;
}

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) : err_path_(unique_file("err")) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (options.stdout_pipe_size > 0 && ::fcntl(p[1], F_SETPIPE_SZ, options.stdout_pipe_size) < 0)
        throw std::runtime_error(std::string("F_SETPIPE_SZ: ") + std::strerror(errno));
    // With our read end closed the pipe has no reader, so every write the child makes to its
    // stdout fails.
    if (options.stdout_closed) {
        ::close(p[0]);
        p[0] = -1;
    }
    const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int err_fd = -1;
    if (options.stderr_blocked) {
        int e[2];
        if (::pipe2(e, O_CLOEXEC) != 0 || ::fcntl(e[1], F_SETPIPE_SZ, 4096) < 0) throw std::runtime_error("stderr pipe");
        // Filled without blocking, then made blocking again: the child shares this description.
        ::fcntl(e[1], F_SETFL, O_NONBLOCK);
        const std::string filler(4096, '.');
        // Counts the bytes that fit, which is the 4096 set above, so that `err` can skip exactly
        // our filler.
        for (ssize_t n; (n = ::write(e[1], filler.data(), filler.size())) > 0;) err_filler_ += static_cast<size_t>(n);
        ::fcntl(e[1], F_SETFL, 0);
        ::fcntl(e[0], F_SETFL, O_NONBLOCK);
        err_fd_ = e[0];
        err_fd = e[1];
    } else {
        err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    pid_ = spawn(argv, options.env, in_fd, p[1], err_fd, options.cwd);
    ::close(in_fd);
    ::close(err_fd);
    ::close(p[1]);
    out_fd_ = p[0];
}

Child::~Child() {
    // Only a child not yet reaped is killed; once `wait` has reaped it, the pid may already belong
    // to another process.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    std::error_code ec;
    std::filesystem::remove(err_path_, ec);
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        // Lines already buffered are served first, including lines left over from an earlier read.
        if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (out_fd_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd pfd{out_fd_, POLLIN, 0};
        // A poll that times out or is interrupted loops back, and the next pass then finds the
        // deadline passed or polls for the time left.
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        // At end of stream, a last line without "\n" stays in `buffer_`, where `read_available` or
        // `read_some` can still return it.
        if (n <= 0) return std::nullopt;  // end of stream
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

std::string Child::read_available(std::chrono::milliseconds linger) {
    const auto end = Clock::now() + linger;
    while (out_fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd pfd{out_fd_, POLLIN, 0};
        // With `linger` 0 the poll does not wait, so the loop only drains what is already queued.
        if (::poll(&pfd, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) break;
        char buf[4096];
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n <= 0) break;
        buffer_.append(buf, static_cast<size_t>(n));
    }
    // Hands over everything buffered, partial lines included, and leaves the buffer empty.
    return std::exchange(buffer_, {});
}

std::string Child::read_some(size_t max, std::chrono::milliseconds wait) {
    // The pipe is read only when nothing is buffered, and for at most `max` bytes, so a single
    // call never pulls more than the reader asked for.
    if (buffer_.empty() && out_fd_ >= 0) {
        pollfd pfd{out_fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(wait.count())) > 0) {
            std::string buf(max, '\0');
            const ssize_t n = ::read(out_fd_, buf.data(), buf.size());
            if (n > 0) buffer_.append(buf.data(), static_cast<size_t>(n));
        }
    }
    std::string out = buffer_.substr(0, max);
    buffer_.erase(0, out.size());
    return out;
}

void Child::close_stdout() {
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
}

bool Child::stdout_full() const {
    if (out_fd_ < 0) return false;
    const int capacity = ::fcntl(out_fd_, F_GETPIPE_SZ);
    int queued = 0;
    // FIONREAD gives the number of bytes queued, and F_GETPIPE_SZ the pipe's capacity. With a
    // 65536-byte pipe, 65536 bytes queued means full.
    return capacity > 0 && ::ioctl(out_fd_, FIONREAD, &queued) == 0 && queued >= capacity;
}

void Child::signal(int sig) {
    // Once `status_` is set the child has been reaped, so its pid is no longer signalled.
    if (!status_) ::kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    // The first code found is cached, so later calls return it at once; waitpid could not report
    // it a second time.
    if (status_) return status_;
    const auto end = Clock::now() + timeout;
    for (;;) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = exit_code_of(st);
            return status_;
        }
        if (Clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string Child::err() const {
    if (err_fd_ < 0) return slurp(err_path_);
    char buf[4096];
    // Each call adds whatever is queued now to `err_text_`, first dropping the filler bytes that
    // are still unread: with 4096 filler and a first read of 4096, nothing is kept.
    for (ssize_t n; (n = ::read(err_fd_, buf, sizeof buf)) > 0;) {
        const size_t skip = std::min(err_filler_, static_cast<size_t>(n));
        err_filler_ -= skip;
        err_text_.append(buf + skip, static_cast<size_t>(n) - skip);
    }
    return err_text_;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        // Only entries with purely numeric names are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends meanwhile fails to read: passed over.
        const FileRead stat = read_whole_file((e.path() / "stat").c_str());
        const auto parsed = stat.error ? std::nullopt : parse_proc_stat(stat.bytes);
        // Zombies (state 'Z') have ended and only wait to be reaped, so they are not counted.
        if (parsed && parsed->parent_pid == static_cast<uint32_t>(parent) && parsed->state != 'Z')
            out.push_back(std::stoi(name));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vyk::test
