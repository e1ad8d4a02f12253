#pragma once
// The built `vyk` run as another user, in a forked child of this (root) test process.

#include <grp.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fork_helpers.h"
#include "support/process_helpers.h"
#include "sys/fd.h"
#include "sys/spawn.h"

namespace vyk::test {

// The child's exit when the user cannot run the built binary (a checkout it may not enter).
inline constexpr int kBinaryUnreachableForUser = 6;

// Runs the built `vyk` with `args` as the user `uid` with `gid` as its one group, in a forked child;
// the outcome crosses back through a pipe (exit code, a NUL, stdout, a NUL, stderr). `child_exit` is
// the child's own exit: `kBinaryUnreachableForUser` when the user cannot run the binary, 0 when it
// ran, and the outcome is empty unless it is 0.
inline RunOutcome run_vyk_as(uid_t uid, gid_t gid, const std::vector<std::string>& args, const RunOptions& options,
                             int& child_exit) {
    int fds[2];
    RunOutcome out;
    if (::pipe(fds) != 0) return out;
    const pid_t pid = fork_child([&] {
        ::close(fds[0]);
        const gid_t group = gid;
        if (::setgroups(1, &group) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 3;
        if (::access(vyk_binary(), X_OK) != 0) return kBinaryUnreachableForUser;
        auto r = run_vyk(args, options);
        if (!r) return 4;
        const std::string report = std::to_string(r->exit_code) + '\0' + r->std_out + '\0' + r->std_err;
        return write_all(fds[1], report) ? 0 : 5;
    });
    ::close(fds[1]);
    auto bytes = read_all(fds[0]);
    ::close(fds[0]);
    child_exit = wait_child(pid);
    if (child_exit != 0 || !bytes) return out;
    const size_t a = bytes->find('\0');
    const size_t b = bytes->find('\0', a + 1);
    if (a == std::string::npos || b == std::string::npos) return out;
    out.exit_code = std::stoi(bytes->substr(0, a));
    out.std_out = bytes->substr(a + 1, b - a - 1);
    out.std_err = bytes->substr(b + 1);
    return out;
}

}  // namespace vyk::test
