/*
 * Runs a program to its end with fork and execv. Its input goes through a nonblocking pipe while
 * stdout and stderr are drained in the same poll loop, so a child that fills an output pipe while
 * the test is still writing its stdin cannot deadlock. run_vyk only puts the built binary's path
 * in front of the arguments.
 */
#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vyk::test {
namespace {

void make_pipe(int fds[2]) {
    // O_CLOEXEC keeps these pipe ends out of the exec'd program, apart from the dup2 copies on fds
    // 0-2. The program's stdin therefore sees end of file once the parent closes its write end.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

}  // namespace

BinaryRun run_binary(const std::vector<std::string>& argv, const std::string& input) {
    // A child that exits without reading its input must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // In the child, the pipe ends become fds 0-2. execv does no PATH search, so argv[0] must be a
    // path, and exit code 127 reports that exec failed.
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    BinaryRun run;
    std::size_t written = 0;
    int in_fd = in[1];
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int open_fds = 2;
    // Runs until both outputs reach end of file and the input is fully written or given up. A
    // failed write (EPIPE, since SIGPIPE is ignored) closes the input rather than ending the run.
    while (open_fds > 0 || in_fd >= 0) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        // Once the input is closed, only the first two slots are polled.
        if (::poll(fds, in_fd >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP without data makes read return 0, which closes that stream and counts it
            // off.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open_fds;
            }
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n < 0 || written == input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A death by SIGKILL (9), for example, gives 137.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return run;
}

BinaryRun run_vyk(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv{VYK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_binary(argv, input);
}

}  // namespace vyk::test
