#pragma once
// Advisory lock (flock) serialising read-modify-write of a file shared between processes.

#include <chrono>
#include <filesystem>

#include "sys/fd.h"

namespace vyk {

class FileLock {
public:
    // Locks "<target>.lock" (created when missing), waiting at most `wait`. When the lock cannot
    // be had in time the holder proceeds unlocked (`locked()` is false) and says so under trace.
    static FileLock for_file(const std::filesystem::path& target,
                             std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
    // Locks the file `lock_file` itself (created when missing), as `for_file` does.
    static FileLock at(const std::filesystem::path& lock_file,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
    // Locks the file `lock_file` itself (created when missing), waiting as long as it takes; not
    // `locked()` only when it cannot be opened.
    static FileLock blocking_at(const std::filesystem::path& lock_file);
    // Locks the directory `dir` itself, creating no file.
    static FileLock on_directory(const std::filesystem::path& dir,
                                 std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

    bool locked() const { return fd_.valid(); }

    // Whether another holder has an exclusive lock on the existing file `lock_file`. Probed with a
    // shared non-blocking lock let go at once, so a holder that takes its lock with a short wait
    // is never refused because of a probe; a missing file is not held.
    static bool held_elsewhere(const std::filesystem::path& lock_file);

private:
    explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;  // closing it releases the lock
};

}  // namespace vyk
