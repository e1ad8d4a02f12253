#pragma once
// A process of another user (uid and gid 65534), for tests of what one user's sockets may do to
// another's. It is forked, so make it while the test is still single-threaded (before a poll
// reader thread exists); it switches user and runs its body with a pipe each way. Changing the
// user needs root: tests skip when `OtherUser::possible()` is false.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fork_helpers.h"
#include "sys/fd.h"

namespace vyk::test {

inline constexpr uint32_t kOtherUid = 65534;
// The child's exit code when it could not switch to `kOtherUid`.
inline constexpr int kNoUserSwitch = 90;

// One number over a pipe, each way; nothing once the other end closed or after `wait`.
inline bool put_u32(int fd, uint32_t v) { return ::write(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v); }
inline std::optional<uint32_t> get_u32(int fd, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    uint32_t v = 0;
    if (::read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return std::nullopt;
    return v;
}

class OtherUser {
public:
    static bool possible() { return ::geteuid() == 0; }

    // `body(in, out)` reads what the test tells it from `in` and answers on `out`; its result is
    // the child's exit code.
    explicit OtherUser(const std::function<int(int in, int out)>& body) {
        int to[2], from[2];
        if (::pipe(to) != 0 || ::pipe(from) != 0) return;
        pid_ = fork_child([&] {
            ::close(to[1]);
            ::close(from[0]);
            if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) return kNoUserSwitch;
            return body(to[0], from[1]);
        });
        ::close(to[0]);
        ::close(from[1]);
        to_ = to[1];
        from_ = from[0];
    }
    ~OtherUser() {
        if (pid_ > 0 && !exit_) {
            ::kill(pid_, SIGKILL);
            (void)wait_child(pid_);
        }
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
    }
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    pid_t pid() const { return pid_; }
    bool tell(uint32_t v) { return put_u32(to_, v); }
    std::optional<uint32_t> hear() { return get_u32(from_); }
    // Its exit code, once it ended.
    int wait() {
        if (!exit_) exit_ = wait_child(pid_);
        return *exit_;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::optional<int> exit_;
};

// The paths among `paths` that another user (`kOtherUid`, with no group of ours) can open for
// reading (a directory: list) and, when `holding` is given, whose bytes hold it, as a forked child
// of that user finds them; nullopt when the child could not be that user.
inline std::optional<std::vector<std::string>> opened_by_another_user(const std::vector<std::filesystem::path>& paths,
                                                                      const std::string& holding = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = fork_child([&] {
        ::close(fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) return 3;
        std::string found;
        for (const auto& p : paths) {
            const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            bool holds = true;
            if (!holding.empty()) {
                const auto bytes = read_all(fd);
                holds = bytes && bytes->find(holding) != std::string::npos;
            }
            ::close(fd);
            if (holds) found += p.string() + '\n';
        }
        return write_all(fds[1], found) ? 0 : 4;
    });
    ::close(fds[1]);
    auto bytes = read_all(fds[0]);
    ::close(fds[0]);
    if (wait_child(pid) != 0 || !bytes) return std::nullopt;
    std::vector<std::string> out;
    for (size_t at = 0, end; (end = bytes->find('\n', at)) != std::string::npos; at = end + 1)
        out.push_back(bytes->substr(at, end - at));
    return out;
}

}  // namespace vyk::test
