#pragma once
// Sender processes for load tests: forked while the test is still single-threaded (before any
// poll reader thread exists), each waits for the start signal and then delivers its messages one
// after another through the same delivery path `vyk send` takes, reporting a message that could
// neither be sent nor spooled by its exit code. The destructor kills (SIGKILL) and reaps the ones
// still running; they are the test's own children.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "messaging/deliver.h"
#include "support/fork_helpers.h"

namespace vyk::test {

class SenderFleet {
public:
    // `body(k, i)` is message i of sender k, sent from the perch id `sender(k)`.
    SenderFleet(std::string target, int senders, int per_sender, std::function<std::string(int)> sender,
                std::function<std::string(int, int)> body) {
        int go[2];
        if (::pipe(go) != 0) return;
        for (int k = 0; k < senders; ++k) {
            const pid_t pid = fork_child([&, k] {
                ::close(go[1]);
                char c;
                while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
                }
                for (int i = 0; i < per_sender; ++i) {
                    const DeliveryOutcome out = deliver_body_reported(target, sender(k), body(k, i));
                    if (out.path == DeliveryPath::failed) {
                        std::fprintf(stderr, "sender %d message %d failed: %s\n", k, i, out.reason.c_str());
                        return 2;
                    }
                }
                return 0;
            });
            if (pid > 0) pids_.push_back(pid);
        }
        ::close(go[0]);
        go_fd_ = go[1];
    }
    ~SenderFleet() {
        start();
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    SenderFleet(const SenderFleet&) = delete;
    SenderFleet& operator=(const SenderFleet&) = delete;

    size_t started() const { return pids_.size() + finished_; }
    // Lets every sender go (closing the pipe wakes them all at once).
    void start() {
        if (go_fd_ >= 0) ::close(go_fd_);
        go_fd_ = -1;
    }
    // Reaps the senders that have ended; true when all have.
    bool done() {
        for (size_t j = 0; j < pids_.size();) {
            int st = 0;
            if (::waitpid(pids_[j], &st, WNOHANG) == pids_[j]) {
                ++finished_;
                if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++failed_;
                pids_.erase(pids_.begin() + static_cast<long>(j));
            } else {
                ++j;
            }
        }
        return pids_.empty();
    }
    int failed() const { return failed_; }

private:
    std::vector<pid_t> pids_;
    int go_fd_ = -1;
    size_t finished_ = 0;
    int failed_ = 0;
};

}  // namespace vyk::test
