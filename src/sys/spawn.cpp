#include "sys/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "sys/budget.h"
#include "sys/dir_anchor.h"
#include "sys/fd.h"

extern char** environ;

namespace vyk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kKillGrace{250};
constexpr milliseconds kStopGrace{3000};
// How often a run with a stop flag looks at it when no signal woke the wait.
constexpr milliseconds kStopCheck{500};
constexpr milliseconds kDrainLimit{2000};

bool usable_entry(const std::pair<std::string, std::string>& e) {
    const std::string& name = e.first;
    return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos &&
           e.second.find('\0') == std::string::npos;
}

std::string errno_text(int err) { return std::strerror(err); }

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe> make_pipe(const char* what) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(fmt::format("pipe ({}) failed: {}", what, errno_text(errno)));
    return Pipe{Fd(p[0]), Fd(p[1])};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The environment the child gets, or none to let it inherit ours untouched.
std::optional<std::vector<std::string>> child_environment(const RunOptions& o) {
    if (o.env.empty() && o.unset.empty() && o.set.empty()) return std::nullopt;
    EnvList env = o.env.empty() ? current_environment() : o.env;
    for (const std::string& name : o.unset)
        env.erase(std::remove_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; }), env.end());
    for (const auto& [name, value] : o.set) env = with_env(std::move(env), name, value);
    return build_env_block(env);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// A started child in its own process group. It stays unreaped (a zombie at worst) until `reap`, so
// its pid, which is also the group id, cannot be reused while we may still signal the group.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            reap();
        }
    }

    pid_t pid() const { return pid_; }
    bool exited() {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }
    void signal_group(int sig) { ::kill(-pid_, sig); }
    int reap() {
        int status = 0;
        const pid_t r = retry_eintr([&] { return ::waitpid(pid_, &status, 0); });
        pid_ = -1;
        return r > 0 ? exit_code_of(status) : -1;
    }

private:
    pid_t pid_;
};

// Keeps SIGPIPE from ending us while we feed a child that closed its stdin; a SIGPIPE raised by
// our own writes is consumed before the old mask comes back.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    }
    ~SigpipeBlock() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec zero{0, 0};
            sigtimedwait(&pipe_only, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t old_{};
    bool was_pending_ = false;
};

// Reads what is there now; closes `fd` at its end or on a read error.
void read_some(Fd& fd, std::string& into) {
    char buf[65536];
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EAGAIN) fd.reset();
}

int ms_until(Clock::time_point now, Clock::time_point t) {
    if (t <= now) return 0;
    return static_cast<int>(std::chrono::ceil<milliseconds>(t - now).count());
}

// In a child between fork and exec: every signal at its default and none blocked, whatever the
// caller ignores or masks.
void reset_signals_in_child() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In a child before exec: closes every descriptor above 2 but `report` (-1: none) and the
// anchors `kept` (ascending, none of them `report`), which lose close-on-exec so that the child
// keeps them. Async-signal-safe: it allocates nothing.
void close_all_but(int report, const std::vector<int>& kept) {
    const auto close_from_to = [](int from, unsigned last) {
        if (from <= 2 || (last != ~0U && static_cast<unsigned>(from) > last)) return;
        if (::close_range(static_cast<unsigned>(from), last, 0) != 0)
            for (int fd = from; fd < 65536 && static_cast<unsigned>(fd) <= last; ++fd) ::close(fd);
    };
    int from = 3;
    size_t k = 0;
    bool report_left = report >= 0;
    for (;;) {
        const bool anchor = k < kept.size() && (!report_left || kept[k] < report);
        if (!anchor && !report_left) break;
        const int keep = anchor ? kept[k++] : report;
        if (!anchor) report_left = false;
        close_from_to(from, static_cast<unsigned>(keep) - 1);
        if (anchor) ::fcntl(keep, F_SETFD, 0);
        from = keep + 1;
    }
    close_from_to(from, ~0U);
}

// Runs in the child of `start_tied`: only async-signal-safe calls from here on. The exec's errno,
// when it fails, goes back through `report_fd` (close-on-exec, so a good exec closes it empty).
[[noreturn]] void exec_tied(char* const* argv, char* const* envp, const char* cwd, pid_t parent, int in_fd,
                            int out_fd, int err_fd, int report_fd, const std::vector<int>& kept) {
    int e = 0;
    // Set before anything else; a parent that died before it took effect is caught by the check.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) e = errno;
    if (e == 0 && ::getppid() != parent) e = ESRCH;
    if (e == 0 && ::setpgid(0, 0) != 0) e = errno;
    if (e == 0) {
        reset_signals_in_child();
        // Moved above the standard streams first, so no dup2 below overwrites a source.
        const int report = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 10);
        const int in = ::fcntl(in_fd, F_DUPFD, 10);
        const int out = ::fcntl(out_fd, F_DUPFD, 10);
        const int err = ::fcntl(err_fd, F_DUPFD, 10);
        if (report < 0 || in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0) {
            e = errno;
        } else {
            report_fd = report;
            // The working directory first: it may be a path through an anchor.
            if (cwd != nullptr && ::chdir(cwd) != 0) e = errno;
            close_all_but(report, kept);
            if (e == 0) {
                ::execvpe(argv[0], argv, envp);
                e = errno;
            }
        }
    }
    [[maybe_unused]] ssize_t w = ::write(report_fd, &e, sizeof e);
    ::_exit(127);
}

// The fork-and-exec start of a child that dies with the calling thread.
Result<pid_t> start_tied(const std::string& program, char* const* argv, char* const* envp, const std::string& cwd,
                         int in_fd, int out_fd, int err_fd, const std::vector<int>& kept) {
    auto report = make_pipe("report");
    if (!report) return fail(report.error());
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        exec_tied(argv, envp, cwd.empty() ? nullptr : cwd.c_str(), parent, in_fd, out_fd, err_fd, report->write.get(), kept);
    report->write.reset();
    if (pid < 0) return fail(fmt::format("cannot start {}: fork: {}", program, errno_text(errno)));
    (void)::setpgid(pid, pid);  // also here, so the group exists before we may signal it
    int e = 0;
    const ssize_t n = retry_eintr([&] { return ::read(report->read.get(), &e, sizeof e); });
    if (n == static_cast<ssize_t>(sizeof e)) {
        int status = 0;
        (void)retry_eintr([&] { return ::waitpid(pid, &status, 0); });
        return fail(fmt::format("cannot start {}: {}", program, errno_text(e)));
    }
    return pid;
}

Result<pid_t> start(const std::vector<std::string>& argv, const RunOptions& o, int in_fd, int out_fd, int err_fd) {
    std::vector<std::string> args = argv;
    std::vector<char*> arg_ptrs = pointers(args);
    std::optional<std::vector<std::string>> env = child_environment(o);
    std::vector<char*> env_ptrs;
    if (env) env_ptrs = pointers(*env);
    // The anchors stay open in the child at their numbers: a path through one (git's -C, the
    // working directory) leads where it leads for us.
    const std::vector<int> kept = anchor_fds();
    if (o.die_with_parent)
        return start_tied(argv[0], arg_ptrs.data(), env ? env_ptrs.data() : environ, o.cwd, in_fd, out_fd, err_fd, kept);

    SpawnFileActions fa;
    fa.dup2(in_fd, 0);
    fa.dup2(out_fd, 1);
    fa.dup2(err_fd, 2);
    if (!o.cwd.empty()) fa.chdir(o.cwd);
    int from = 3;
    for (const int fd : kept) {
        for (; from < fd; ++from) fa.close(from);  // one not open is passed over
        fa.dup2(fd, fd);                          // onto itself: it loses close-on-exec
        from = fd + 1;
    }
    fa.close_from(from);

    const SpawnAttributes attr(/*own_group=*/true);
    if (const int e = fa.error() ? fa.error() : attr.error())
        return fail(fmt::format("cannot start {}: {}", argv[0], errno_text(e)));
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, arg_ptrs[0], fa.get(), attr.get(), arg_ptrs.data(), env ? env_ptrs.data() : environ);
    if (rc != 0) return fail(fmt::format("cannot start {}: {}", argv[0], errno_text(rc)));
    return pid;
}

}  // namespace

SpawnAttributes::SpawnAttributes(bool own_group) {
    note(posix_spawnattr_init(&attr_));
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    note(posix_spawnattr_setsigdefault(&attr_, &all));
    note(posix_spawnattr_setsigmask(&attr_, &none));
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_group) {
        note(posix_spawnattr_setpgroup(&attr_, 0));
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    note(posix_spawnattr_setflags(&attr_, flags));
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }

void SpawnAttributes::note(int rc) {
    if (rc != 0 && error_ == 0) error_ = rc;
}

SpawnFileActions::SpawnFileActions() { note(posix_spawn_file_actions_init(&actions_)); }
SpawnFileActions::~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
void SpawnFileActions::dup2(int fd, int target) { note(posix_spawn_file_actions_adddup2(&actions_, fd, target)); }
void SpawnFileActions::close(int fd) { note(posix_spawn_file_actions_addclose(&actions_, fd)); }
void SpawnFileActions::close_from(int fd) { note(posix_spawn_file_actions_addclosefrom_np(&actions_, fd)); }
void SpawnFileActions::chdir(const std::string& dir) {
    note(posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str()));
}
void SpawnFileActions::note(int rc) {
    if (rc != 0 && error_ == 0) error_ = rc;
}

std::vector<std::string> build_env_block(const EnvList& env) {
    std::vector<std::string> block;
    for (const auto& e : env)
        if (usable_entry(e)) block.push_back(e.first + "=" + e.second);
    return block;
}

EnvList current_environment() {
    EnvList env;
    for (char** p = environ; p && *p; ++p) {
        std::string_view entry(*p);
        const size_t eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

EnvList with_env(EnvList env, const std::string& name, const std::string& value) {
    env.erase(std::remove_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; }), env.end());
    env.emplace_back(name, value);
    return env;
}

Result<RunOutcome> run_process(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty() || argv[0].empty()) return fail("cannot start a program: empty argument vector");
    // Inside a hook no child outlives the budget, and once it is spent none is started.
    std::optional<milliseconds> timeout = options.timeout;
    if (budget_active()) {
        timeout = budget_wait(timeout.value_or(milliseconds::max()));
        if (timeout->count() <= 0) {
            RunOutcome spent;
            spent.timed_out = true;
            return spent;
        }
    }

    auto out = make_pipe("stdout");
    if (!out) return fail(out.error());
    auto err = make_pipe("stderr");
    if (!err) return fail(err.error());
    Fd in_read, in_write;
    if (options.stdin_bytes) {
        auto in = make_pipe("stdin");
        if (!in) return fail(in.error());
        in_read = std::move(in->read);
        in_write = std::move(in->write);
    } else {
        in_read.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!in_read) return fail(fmt::format("cannot open /dev/null: {}", errno_text(errno)));
    }

    auto started = start(argv, options, in_read.get(), out->write.get(), err->write.get());
    if (!started) return fail(started.error());
    Child child(*started);
    in_read.reset();
    out->write.reset();
    err->write.reset();

    Fd out_fd = std::move(out->read), err_fd = std::move(err->read);
    set_nonblocking(out_fd.get());
    set_nonblocking(err_fd.get());
    std::optional<SigpipeBlock> sigpipe;
    if (in_write) {
        set_nonblocking(in_write.get());
        sigpipe.emplace();
    }
    const std::string_view feed = options.stdin_bytes ? std::string_view(*options.stdin_bytes) : std::string_view();
    size_t fed = 0;
    if (in_write && feed.empty()) in_write.reset();

    // Without a pidfd (old kernels, seccomp) we notice the child's end by polling every 20 ms.
    Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));

    RunOutcome outcome;
    const auto begun = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = begun + *timeout;
    std::optional<Clock::time_point> kill_at, drain_until;
    bool exited = false, killed = false;

    for (;;) {
        if (!exited && child.exited()) {
            exited = true;
            drain_until = Clock::now() + budget_wait(kDrainLimit);
            exit_fd.reset();
            in_write.reset();
        }
        const auto now = Clock::now();
        const bool ending = outcome.timed_out || outcome.stopped;
        if (!exited && deadline && !ending && now >= *deadline) {
            child.signal_group(SIGTERM);
            outcome.timed_out = true;
            kill_at = now + kKillGrace;
        } else if (!exited && !ending && ((options.stop && *options.stop) || (options.stop_when && options.stop_when()))) {
            child.signal_group(SIGTERM);
            outcome.stopped = true;
            kill_at = now + kStopGrace;
        }
        // A stopped child that has ended leaves nothing to wait for: what is left of its group goes now.
        if (kill_at && !killed && (now >= *kill_at || (exited && outcome.stopped))) {
            child.signal_group(SIGKILL);
            killed = true;
        }
        const bool pipes_done = !out_fd && !err_fd;
        if (exited && (pipes_done || now >= *drain_until) && (!kill_at || killed)) break;

        pollfd fds[4];
        nfds_t n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_fd) fds[out_i = static_cast<int>(n++)] = {out_fd.get(), POLLIN, 0};
        if (err_fd) fds[err_i = static_cast<int>(n++)] = {err_fd.get(), POLLIN, 0};
        if (in_write) fds[in_i = static_cast<int>(n++)] = {in_write.get(), POLLOUT, 0};
        if (exit_fd) fds[n++] = {exit_fd.get(), POLLIN, 0};

        int wait_ms = -1;
        auto cap = [&](int ms) { wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms); };
        if (!exited && deadline && !kill_at) cap(ms_until(now, *deadline));
        if (kill_at && !killed) cap(ms_until(now, *kill_at));
        if (!exited && (options.stop || options.stop_when) && !kill_at) cap(static_cast<int>(kStopCheck.count()));
        if (exited) cap(ms_until(now, *drain_until));
        if (!exited && !exit_fd) cap(20);

        if (::poll(fds, n, wait_ms) < 0) {
            if (errno == EINTR) continue;  // the deadlines are taken afresh at the loop's top
            break;  // cannot happen with valid descriptors; the child is still reaped below
        }
        const short done = POLLIN | POLLHUP | POLLERR | POLLNVAL;
        if (out_i >= 0 && (fds[out_i].revents & done)) read_some(out_fd, outcome.std_out);
        if (err_i >= 0 && (fds[err_i].revents & done)) read_some(err_fd, outcome.std_err);
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) {
            const ssize_t w = retry_eintr([&] { return ::write(in_write.get(), feed.data() + fed, feed.size() - fed); });
            if (w > 0) fed += static_cast<size_t>(w);
            if ((w < 0 && errno != EAGAIN) || fed == feed.size()) in_write.reset();
        }
    }
    in_write.reset();
    out_fd.reset();
    err_fd.reset();
    outcome.exit_code = child.reap();
    return outcome;
}

bool program_on_path(const std::string& name) {
    const auto executable = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.empty()) return false;
    if (name.find('/') != std::string::npos) return executable(name);
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        if (executable((dir.empty() ? std::string(".") : std::string(dir)) + "/" + name)) return true;
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

Result<SpawnOutput> spawn_capture_no_inherit(const std::string& exe, const std::vector<std::string>& args,
                                             const EnvList& env) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env = env;
    auto r = run_process(argv, options);
    if (!r) return fail(r.error());
    return SpawnOutput{r->exit_code, std::move(r->std_out), std::move(r->std_err)};
}

namespace {

// What the middle process of a detached start reports: the grandchild's pid, or the errno of the
// step that failed.
struct DetachReport {
    int32_t pid = 0;
    int32_t error = 0;
};

// Runs in the grandchild after fork: only async-signal-safe calls from here on.
[[noreturn]] void exec_detached(const char* exe, char* const* argv, char* const* envp, int null_fd, int err_fd) {
    ::setsid();
    reset_signals_in_child();
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::dup2(err_fd, 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    if (::close_range(4, ~0U, 0) != 0)
        for (int fd = 4; fd < 65536; ++fd) ::close(fd);
    ::execve(exe, argv, envp);
    const int e = errno;
    [[maybe_unused]] ssize_t w = ::write(3, &e, sizeof e);
    ::_exit(127);
}

// Runs in the middle process: starts the grandchild, waits for its exec, reports, and exits.
[[noreturn]] void start_grandchild(const char* exe, char* const* argv, char* const* envp, int null_fd,
                                   int report_fd) {
    int ep[2];
    DetachReport report;
    if (::pipe2(ep, O_CLOEXEC) != 0) {
        report.error = errno;
    } else {
        const pid_t g = ::fork();
        if (g == 0) exec_detached(exe, argv, envp, null_fd, ep[1]);
        ::close(ep[1]);
        if (g < 0) {
            report.error = errno;
        } else {
            int exec_errno = 0;
            const ssize_t n = retry_eintr([&] { return ::read(ep[0], &exec_errno, sizeof exec_errno); });
            if (n == static_cast<ssize_t>(sizeof exec_errno)) report.error = exec_errno;
            else report.pid = g;
        }
    }
    [[maybe_unused]] ssize_t w = ::write(report_fd, &report, sizeof report);
    ::_exit(0);
}

}  // namespace

Result<uint32_t> spawn_detached_no_inherit(const std::string& exe, const std::vector<std::string>& args,
                                           const EnvList& env) {
    if (exe.empty()) return fail("cannot start a program: empty path");
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> arg_ptrs = pointers(argv);
    std::vector<std::string> block = build_env_block(env);
    std::vector<char*> env_ptrs = pointers(block);
    char* const* envp = env.empty() ? environ : env_ptrs.data();

    Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return fail(fmt::format("cannot open /dev/null: {}", errno_text(errno)));
    auto report_pipe = make_pipe("report");
    if (!report_pipe) return fail(report_pipe.error());

    const pid_t middle = ::fork();
    if (middle == 0) start_grandchild(exe.c_str(), arg_ptrs.data(), envp, null_fd.get(), report_pipe->write.get());
    report_pipe->write.reset();
    if (middle < 0) return fail(fmt::format("cannot start {}: fork: {}", exe, errno_text(errno)));

    DetachReport report;
    const ssize_t n = retry_eintr([&] { return ::read(report_pipe->read.get(), &report, sizeof report); });
    int status = 0;
    (void)retry_eintr([&] { return ::waitpid(middle, &status, 0); });
    if (n != static_cast<ssize_t>(sizeof report)) return fail(fmt::format("cannot start {}: no report", exe));
    if (report.error != 0 || report.pid <= 0)
        return fail(fmt::format("cannot start {}: {}", exe, errno_text(report.error)));
    return static_cast<uint32_t>(report.pid);
}

int exit_code_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

}  // namespace vyk
