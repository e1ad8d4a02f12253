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
    const Fd fd(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    return retry_eintr([&] { return ::flock(fd.get(), LOCK_SH | LOCK_NB); }) != 0 && errno == EWOULDBLOCK;
}

FileLock FileLock::for_file(const std::filesystem::path& target, std::chrono::milliseconds wait) {
    std::filesystem::path lock = target;
    lock += ".lock";
    return at(lock, wait);
}

FileLock FileLock::at(const std::filesystem::path& lock_file, std::chrono::milliseconds wait) {
    Fd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    return FileLock(lock_fd(std::move(fd), lock_file, wait));
}

FileLock FileLock::blocking_at(const std::filesystem::path& lock_file) {
    Fd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd || retry_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) return FileLock(Fd());
    return FileLock(std::move(fd));
}

FileLock FileLock::on_directory(const std::filesystem::path& dir, std::chrono::milliseconds wait) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return FileLock(lock_fd(std::move(fd), dir, wait));
}

}  // namespace vyk
