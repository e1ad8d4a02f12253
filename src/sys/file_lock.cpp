#include "sys/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "sys/budget.h"
#include "sys/trace.h"

namespace vyk {
namespace {

Fd lock_fd(Fd fd, const std::filesystem::path& what, std::chrono::milliseconds wait) {
    if (!fd) {
        if (trace_enabled()) std::fprintf(stderr, "[LOCK] cannot open %s; going on unlocked\n", what.c_str());
        return Fd();
    }
    // A hook waits 200 ms at most, and never past its budget.
    const auto deadline = std::chrono::steady_clock::now() + budget_wait(wait, std::chrono::milliseconds(200));
    for (;;) {
        if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) return fd;
        if (errno != EWOULDBLOCK) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (trace_enabled()) std::fprintf(stderr, "[LOCK] %s busy; going on unlocked\n", what.c_str());
    return Fd();
}

}  // namespace

bool FileLock::held_elsewhere(const std::filesystem::path& lock_file) {
    const auto fd = open_fd(lock_file, O_RDONLY);
    if (!fd) return false;
    return retry_eintr([&] { return ::flock(fd->get(), LOCK_SH | LOCK_NB); }) != 0 && errno == EWOULDBLOCK;
}

FileLock FileLock::for_file(const std::filesystem::path& target, std::chrono::milliseconds wait) {
    std::filesystem::path lock = target;
    lock += ".lock";
    return at(lock, wait);
}

namespace {

Fd open_lock_file(const std::filesystem::path& lock_file) {
    auto fd = open_fd(lock_file, O_RDWR | O_CREAT, 0644);
    return fd ? std::move(*fd) : Fd();
}

}  // namespace

FileLock FileLock::at(const std::filesystem::path& lock_file, std::chrono::milliseconds wait) {
    return FileLock(lock_fd(open_lock_file(lock_file), lock_file, wait));
}

FileLock FileLock::blocking_at(const std::filesystem::path& lock_file) {
    Fd fd = open_lock_file(lock_file);
    // A stop signal ends the wait: the caller's clean-up must not wait for another holder.
    if (!fd || retry_unless_stopped([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) return FileLock(Fd());
    return FileLock(std::move(fd));
}

FileLock FileLock::on_directory(const std::filesystem::path& dir, std::chrono::milliseconds wait) {
    auto fd = open_regular(dir, O_RDONLY | O_DIRECTORY);
    return FileLock(lock_fd(fd ? std::move(*fd) : Fd(), dir, wait));
}

}  // namespace vyk
