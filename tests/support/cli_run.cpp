/*
 * Runs a program under fork and exec with its stdout and stderr on pipes, reading both to the end
 * before reaping it. Environment changes are applied to a copy of the current environment, where
 * an entry with no value removes that name. All strings and pointer arrays are built before the
 * fork. The child only rearranges descriptors, changes directory and execs. `run_vyk` puts the
 * binary under test at the front of `args`.
 */
#include "support/cli_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <unistd.h>
#include <cstdlib>
#include <stdexcept>

namespace vyk::test {

CliResult run_cli(const std::vector<std::string>& argv, const CliOptions& options) {
    // Everything the child needs is built before the fork: only exec-safe calls run after it.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto& kv : options.env) overridden = overridden || kv.first == name;
        if (!overridden) env_strings.push_back(entry);
    }
    // A name in `options.env` drops the inherited entry, and only names with a value are added
    // back, so {HOME, nullopt} unsets HOME.
    for (const auto& [name, value] : options.env)
        if (value) env_strings.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends out of the program; the dup2 copies onto 1 and 2 lose that
    // flag and survive exec.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        // 126 reports a failed chdir and 127 a failed exec; neither step returns on success.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    CliResult r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    // Both pipes are drained together, so a child that fills one of them never blocks while we
    // wait on the other.
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[8192];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by signal 9 gives 137.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return r;
}

CliResult run_vyk(const std::vector<std::string>& args, const CliOptions& options) {
    std::vector<std::string> argv{VYK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_cli(argv, options);
}

}  // namespace vyk::test
