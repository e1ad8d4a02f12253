#pragma once
// A stand-in for a running Spine or Touch of "quarn": a shell whose command line is
// `sh <command> quarn-spine quarn-touch` holding the home's directory open, as the
// running-supervisor checks see one. It and its session are killed at the end (the test started
// them).

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "perch/paths.h"
#include "support/support.h"
#include "sys/cmdline.h"
#include "sys/proc.h"
#include "sys/spawn.h"

namespace vyk::test {

class FakeSupervisor {
public:
    // `command` is "_spine-wrapper" or "_touch-wrapper"; its script is written to `dir`.
    FakeSupervisor(const std::filesystem::path& dir, const std::string& command) {
        write_file(dir / command, "exec 9<'" + as_text(qel_home()).string() + "'\nwhile :; do sleep 1; done\n");
        auto pid = spawn_detached_no_inherit(
            "/bin/sh", {"-c", "cd '" + dir.string() + "' && exec sh " + command + " quarn-spine quarn-touch"}, {});
        if (pid) pid_ = *pid;
        wait_for([&] {
            const auto argv = read_cmdline(pid_);
            return argv && argv->size() == 4 && (*argv)[1] == command && process_has_open(pid_, qel_home());
        });
    }
    ~FakeSupervisor() {
        for (uint32_t p : session_members(pid_)) ::kill(static_cast<pid_t>(p), SIGKILL);
    }
    FakeSupervisor(const FakeSupervisor&) = delete;
    FakeSupervisor& operator=(const FakeSupervisor&) = delete;
    uint32_t pid() const { return pid_; }

private:
    uint32_t pid_ = 0;
};

}  // namespace vyk::test
