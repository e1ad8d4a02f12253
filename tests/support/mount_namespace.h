#pragma once
// A forked child in a mount namespace of its own, with copies bound over some of the machine's
// files (/etc/group, say): the child and what it starts read the copies, while the machine's own
// files stay as they are for everything else. Needs root (CAP_SYS_ADMIN).

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fork_helpers.h"
#include "sys/fd.h"
#include "sys/result.h"

namespace vyk::test {

// The lock the account tools take before they write /etc/passwd or /etc/group (lckpwdf's
// /etc/.pwd.lock, which useradd and userdel wait on), held for the scope: another test's useradd
// replaces /etc/group by a rename, which undoes a bind over it in every namespace.
class AccountFilesLock {
public:
    AccountFilesLock() : fd_(::open("/etc/.pwd.lock", O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) {
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        while (fd_ && ::fcntl(fd_.get(), F_SETLKW, &l) != 0 && errno == EINTR) {
        }
    }

private:
    Fd fd_;
};

struct BoundFile {
    std::filesystem::path over;  // the machine's file
    std::filesystem::path with;  // what the namespace reads there instead
};

// Whether this process may make a mount namespace of its own (root without CAP_SYS_ADMIN, as in
// an unprivileged container, may not): tests that need one skip otherwise.
inline bool own_mount_namespace_possible() {
    const pid_t pid = fork_child([] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : 1;
    });
    return wait_child(pid) == 0;
}

// Runs `body` in a forked child with its own mount namespace, private from "/" down (nothing it
// mounts reaches the machine's), each `with` bound over its `over`, and then `prepare` run there
// (more mounts: an error text when they fail); the fields the body returns cross back through a
// pipe. An error when the namespace, a bind or `prepare` cannot be made.
inline Result<std::vector<std::string>> in_own_mount_namespace(const std::vector<BoundFile>& binds,
                                                                const std::function<std::vector<std::string>()>& body,
                                                                const std::function<std::string()>& prepare = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    const pid_t pid = fork_child([&] {
        ::close(fds[0]);
        const auto refuse = [&](const std::string& what) {
            (void)write_all(fds[1], "E" + what + ": " + std::strerror(errno));
            return 1;
        };
        if (::unshare(CLONE_NEWNS) != 0) return refuse("unshare(CLONE_NEWNS)");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return refuse("making / private");
        for (const BoundFile& b : binds)
            if (::mount(b.with.c_str(), b.over.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return refuse("binding " + b.with.string() + " over " + b.over.string());
        if (prepare)
            if (const std::string failed = prepare(); !failed.empty()) {
                (void)write_all(fds[1], "E" + failed);
                return 1;
            }
        std::string out = "O";
        for (const std::string& f : body()) out += std::to_string(f.size()) + ":" + f;
        return write_all(fds[1], out) ? 0 : 2;
    });
    ::close(fds[1]);
    auto bytes = read_all(fds[0]);
    ::close(fds[0]);
    const int exit = wait_child(pid);
    if (!bytes) return fail("reading the child's report: " + bytes.error());
    if (bytes->starts_with("E")) return fail(bytes->substr(1));
    if (exit != 0 || !bytes->starts_with("O")) return fail("the child in its own mount namespace exited " + std::to_string(exit));
    std::vector<std::string> fields;
    for (size_t at = 1; at < bytes->size();) {
        const size_t colon = bytes->find(':', at);
        if (colon == std::string::npos) return fail(std::string("a torn report from the child"));
        const size_t n = std::stoul(bytes->substr(at, colon - at));
        fields.push_back(bytes->substr(colon + 1, n));
        at = colon + 1 + n;
    }
    return fields;
}

}  // namespace vyk::test
