#pragma once
// A process that passes for the running psyche wrapper of a Self, for tests of what commands do
// while one runs: its command line reads "_psyche-wrapper <S> …", it holds this home's
// "wrapper.lock" of S open as a wrapper does, the pid file names it and the lock is held (by the
// test), but it serves nothing. It is a shell reading a
// script named "_psyche-wrapper" in `dir`; killed, and the lock let go, when the stand-in goes.

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "live/running_wrapper.h"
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
        // Its command line and open files can lag the spawn: the stand-in stands once /proc shows them.
        EXPECT_TRUE(wait_for([&] { return runs_our_wrapper_of(static_cast<uint32_t>(child_.pid()), self); }))
            << "the stand-in of " << self << " did not come up";
    }
    pid_t pid() const { return child_.pid(); }

private:
    static std::vector<std::string> argv(const fs::path& dir, const std::string& self) {
        fs::create_directories(perch_dir(self + "-psyche"));
        write_file(dir / "_psyche-wrapper", "exec 9<>'" + as_text(wrapper_lock_file(self)).string() + "'\nwhile :; do sleep 1; done\n");
        return {"/bin/sh", "_psyche-wrapper", self, "60", "1", self + "-psyche-1-00-00"};
    }

    Child child_;
    Fd lock_;
};

}  // namespace vyk::test
