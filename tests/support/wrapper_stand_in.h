#pragma once
// A process that passes for the running psyche wrapper of a Self, for tests of what commands do
// while one runs: its command line reads "_psyche-wrapper <S> …", the pid file names it and the
// psyche's "wrapper.lock" is held (by the test), but it serves nothing. It is a shell reading a
// script named "_psyche-wrapper" in `dir`; killed, and the lock let go, when the stand-in goes.

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "live/start.h"
#include "perch/paths.h"
#include "support/child.h"
#include "support/support.h"
#include "sys/cmdline.h"
#include "sys/fd.h"

namespace vyk::test {

class WrapperStandIn {
public:
    WrapperStandIn(const fs::path& dir, const std::string& self)
        : child_(argv(dir, self), ChildOptions{.env = {}, .cwd = dir, .stdout_closed = false}) {
        write_file(psyche_wrapper_pid_file(self), std::to_string(child_.pid()));
        fs::create_directories(perch_dir(self + "-psyche"));
        auto lock = open_fd(perch_dir(self + "-psyche") / "wrapper.lock", O_RDWR | O_CREAT);
        EXPECT_TRUE(lock && ::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) << "the wrapper lock of " << self;
        if (lock) lock_ = std::move(*lock);
        // Its command line can lag the spawn: the stand-in stands once /proc shows it.
        EXPECT_TRUE(wait_for([&] {
            const auto words = read_cmdline(child_.pid());
            return words && argv_runs_psyche_wrapper_of(*words, self);
        })) << "the stand-in of " << self << " did not come up";
    }
    pid_t pid() const { return child_.pid(); }

private:
    static std::vector<std::string> argv(const fs::path& dir, const std::string& self) {
        write_file(dir / "_psyche-wrapper", "while :; do sleep 1; done\n");
        return {"/bin/sh", "_psyche-wrapper", self, "60", "1", self + "-psyche-1-00-00"};
    }

    Child child_;
    Fd lock_;
};

}  // namespace vyk::test
