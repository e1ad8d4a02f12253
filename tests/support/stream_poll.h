#pragma once
// A streaming `vyk poll` started by a test: its stdout is a pipe drained by a thread of ours into
// whole lines (so the poll never blocks on a full pipe), its stderr goes to a file. The test may
// signal it; the destructor kills (SIGKILL) and reaps it when it still runs.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vyk::test {

class StreamedPoll {
public:
    // Runs the built vyk with `args` (e.g. {"poll", "p"}) in the test's environment.
    explicit StreamedPoll(const std::vector<std::string>& args);
    ~StreamedPoll();
    StreamedPoll(const StreamedPoll&) = delete;
    StreamedPoll& operator=(const StreamedPoll&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig);
    // The exit code (128+N for signal N) once it ended within `timeout`; then every line it wrote
    // has been read.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The whole lines read so far.
    std::vector<std::string> lines() const;
    size_t line_count() const;
    // Bytes after the last line feed (a line cut by a kill); complete once `wait` returned.
    std::string partial() const;
    std::string err() const;

private:
    void read_loop(int fd);

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path err_path_;
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::string tail_;
    std::thread reader_;
};

}  // namespace vyk::test
