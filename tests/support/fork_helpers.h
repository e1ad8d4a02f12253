#pragma once
// Child processes for tests that need a second process: run a function in a fork and collect its
// exit status. The child never returns into the test framework.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "sys/spawn.h"

namespace vyk::test {

// Forks; the child runs `body` and exits with its result (1 if it throws).
inline pid_t fork_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 1;
        try {
            rc = body();
        } catch (const std::exception&) {
            rc = 1;
        }
        ::_exit(rc);
    }
    return pid;
}

// Waits for the child `pid`; its exit code, 128+N when signal N ended it, -1 on a wait error.
inline int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exit_code_of(status);
}

}  // namespace vyk::test
