/*
 * Runs the built vyk as a long-lived child and reads its output while it runs. The child's stdin
 * is /dev/null, its stderr goes to a temporary file, and its stdout is a pipe that a background
 * thread splits into complete lines plus an unterminated tail. signal, wait and the destructor
 * bring the child to its end. wait and the destructor join the reader, which stops only once the
 * child's end of the pipe is closed. lines, line_count and partial copy the buffers the reader
 * shares with them, under mu_.
 */
#include "support/stream_poll.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sys/spawn.h"

extern char** environ;

namespace vyk::test {
namespace {

// The pid plus a counter shared by the whole process keeps concurrent polls, in this and other
// test processes, from writing to the same stderr file.
std::filesystem::path unique_err_file() {
    static std::atomic<int> n{0};
    return std::filesystem::temp_directory_path() /
           ("vyk-poll-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".err");
}

}  // namespace

StreamedPoll::StreamedPoll(const std::vector<std::string>& args) : err_path_(unique_err_file()) {
    std::vector<std::string> argv{VYK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);

    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    // Closing every fd from 3 up also keeps descriptors the test opened without O_CLOEXEC out of
    // the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    const vyk::SpawnAttributes attr;
    const int rc = ::posix_spawn(&pid_, av[0], &fa, attr.get(), av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_fd);
    ::close(err_fd);
    ::close(p[1]);
    // The parent's copy of the write end is already closed, so the child holds the only one and
    // read_loop ends when the child does. When the spawn fails, the read end is closed and no
    // reader thread starts.
    if (rc != 0) {
        ::close(p[0]);
        throw std::runtime_error(std::string("spawn vyk: ") + std::strerror(rc));
    }
    reader_ = std::thread([this, fd = p[0]] { read_loop(fd); });
}

StreamedPoll::~StreamedPoll() {
    // Killing a child that has not been reaped closes its pipe, so the join below cannot hang.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    if (reader_.joinable()) reader_.join();
    std::error_code ec;
    std::filesystem::remove(err_path_, ec);
}

// Reads to the end of the stream, which comes when the poll (the only writer) has ended.
void StreamedPoll::read_loop(int fd) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        tail_.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        // Each complete line is moved out. For example, a tail of "a\nb" yields the line "a" and
        // keeps "b" for the next read.
        for (size_t nl; (nl = tail_.find('\n', start)) != std::string::npos; start = nl + 1)
            lines_.push_back(tail_.substr(start, nl - start));
        tail_.erase(0, start);
    }
    ::close(fd);
}

void StreamedPoll::signal(int sig) {
    if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> StreamedPoll::wait(std::chrono::milliseconds timeout) {
    if (!status_) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int st = 0;
            // Polls with WNOHANG every millisecond until the deadline. A timeout leaves status_
            // empty, so a later wait or the destructor can still reap or kill the child.
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = exit_code_of(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Joining after reaping makes lines() hold every line the child wrote before it exited.
    if (reader_.joinable()) reader_.join();
    return status_;
}

std::vector<std::string> StreamedPoll::lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

size_t StreamedPoll::line_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
}

std::string StreamedPoll::partial() const {
    std::lock_guard<std::mutex> lock(mu_);
    return tail_;
}

// Reads the file afresh on each call, so it shows whatever stderr has been written so far.
std::string StreamedPoll::err() const {
    std::ifstream in(err_path_, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vyk::test
