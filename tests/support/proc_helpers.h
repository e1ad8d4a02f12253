#pragma once
// A child process for tests that signal or probe processes: the test starts it, so the test may
// kill it. The destructor kills and reaps whatever is still there.

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>

#include <optional>

extern char** environ;

namespace vyk::test {

class SleepChild {
public:
    SleepChild() {
        char prog[] = "sleep";
        char secs[] = "30";
        char* argv[] = {prog, secs, nullptr};
        if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~SleepChild() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SleepChild(const SleepChild&) = delete;
    SleepChild& operator=(const SleepChild&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the child and returns its raw wait status.
    std::optional<int> reap() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace vyk::test
