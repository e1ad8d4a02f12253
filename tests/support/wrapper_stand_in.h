#pragma once
// A process that passes for the running psyche wrapper of a Self, for tests of what commands do
// while one runs: its command line reads "_psyche-wrapper <S> …" and the pid file names it, but it
// serves nothing. It is a shell reading a script named "_psyche-wrapper" in `dir`; killed (with
// the shell) when the stand-in goes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "live/start.h"
#include "support/child.h"
#include "support/support.h"
#include "sys/cmdline.h"

namespace vyk::test {

class WrapperStandIn {
public:
    WrapperStandIn(const fs::path& dir, const std::string& self)
        : child_(argv(dir, self), ChildOptions{.env = {}, .cwd = dir, .stdout_closed = false}) {
        write_file(psyche_wrapper_pid_file(self), std::to_string(child_.pid()));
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
};

}  // namespace vyk::test
