#include "sys/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "sys/budget.h"
#include "sys/text.h"

namespace vyk {
namespace {

using std::chrono::milliseconds;

std::string wait_text(milliseconds wait) {
    const auto ms = wait.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string cannot_lock(const std::filesystem::path& what, const std::string& why) {
    return "cannot lock " + printable(what.native()) + ": " + why;
}

Result<Fd> open_lock_file(const std::filesystem::path& lock_file) { return open_fd(lock_file, O_RDWR | O_CREAT); }

}  // namespace

// One try at once, then tries every few milliseconds until the deadline: a stop signal ends the
// wait (an uncontended lock is still had after a stop, so a clean-up can take it).
Result<FileLock> FileLock::take(Result<Fd> opened, const std::filesystem::path& what, milliseconds wait) {
    if (!opened) return fail("cannot lock " + opened.error());
    Fd fd = std::move(*opened);
    // A hook waits 200 ms at most, and never past its budget.
    const milliseconds bound = budget_wait(wait, milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + bound;
    for (;;) {
        if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) return FileLock(std::move(fd));
        if (errno != EWOULDBLOCK) return fail(cannot_lock(what, std::strerror(errno)));
        if (stop_signal_seen()) return fail(cannot_lock(what, "a stop signal ended the wait"));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return fail(cannot_lock(what, "it is held by another process (waited " + wait_text(bound) + ")"));
        // A long wait looks less often.
        std::this_thread::sleep_for(milliseconds(now - started < std::chrono::seconds(1) ? 5 : 20));
    }
}

bool FileLock::held_elsewhere(const std::filesystem::path& lock_file) {
    const auto fd = open_fd(lock_file, O_RDONLY);
    if (!fd) return false;
    return retry_eintr([&] { return ::flock(fd->get(), LOCK_SH | LOCK_NB); }) != 0 && errno == EWOULDBLOCK;
}

Result<FileLock> FileLock::for_file(const std::filesystem::path& target, milliseconds wait) {
    std::filesystem::path lock = target;
    lock += ".lock";
    return at(lock, wait);
}

Result<FileLock> FileLock::at(const std::filesystem::path& lock_file, milliseconds wait) {
    return take(open_lock_file(lock_file), lock_file, wait);
}

Result<FileLock> FileLock::blocking_at(const std::filesystem::path& lock_file) {
    // Inside a hook even this wait is bounded.
    if (budget_active()) return take(open_lock_file(lock_file), lock_file, kLockWait);
    auto opened = open_lock_file(lock_file);
    if (!opened) return fail("cannot lock " + opened.error());
    Fd fd = std::move(*opened);
    // Waits in the kernel, where the holder's release wakes it at once; a stop signal (our
    // handlers do not restart the call) ends it, and one that came before is seen here.
    if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) return FileLock(std::move(fd));
    if (errno != EWOULDBLOCK) return fail(cannot_lock(lock_file, std::strerror(errno)));
    if (!stop_signal_seen() && retry_unless_stopped([&] { return ::flock(fd.get(), LOCK_EX); }) == 0)
        return FileLock(std::move(fd));
    if (stop_signal_seen()) return fail(cannot_lock(lock_file, "a stop signal ended the wait"));
    return fail(cannot_lock(lock_file, std::strerror(errno)));
}

Result<FileLock> FileLock::on_directory(const std::filesystem::path& dir, milliseconds wait) {
    auto fd = open_regular(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return take(fail(printable(dir.native()) + ": " + std::strerror(fd.error())), dir, wait);
    return take(std::move(*fd), dir, wait);
}

}  // namespace vyk
