#pragma once
// Another process holding an SQLite database's write lock (BEGIN IMMEDIATE) for a scope, so that
// a test can watch a writer meet it. Open no connection to the database across the fork.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "support/fork_helpers.h"
#include "sys/sqlite.h"

namespace vyk::test {

class HeldWriteLock {
public:
    explicit HeldWriteLock(const std::filesystem::path& db) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(release, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = fork_child([&] {
            ::close(ready[0]);
            ::close(release[1]);
            auto conn = sql::Db::open(db);
            if (!conn || !conn->exec("BEGIN IMMEDIATE")) return 1;
            char c = 1;
            if (::write(ready[1], &c, 1) != 1) return 1;
            (void)::read(release[0], &c, 1);  // until the test lets go (closes its end) or dies
            return 0;
        });
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char c = 0;
        ssize_t n;
        while ((n = ::read(ready[0], &c, 1)) < 0 && errno == EINTR) {
        }
        held_ = n == 1;  // end of file: the child could not take the lock
        ::close(ready[0]);
    }
    ~HeldWriteLock() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) (void)wait_child(pid_);
    }
    HeldWriteLock(const HeldWriteLock&) = delete;
    HeldWriteLock& operator=(const HeldWriteLock&) = delete;

    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

}  // namespace vyk::test
