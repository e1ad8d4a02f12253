#pragma once
// Advisory lock (flock) serialising read-modify-write of a file shared between processes.

#include <chrono>
#include <filesystem>
#include <string>

#include "sys/fd.h"
#include "sys/output.h"
#include "sys/result.h"

namespace vyk {

// How long a lock is waited for unless the caller says otherwise: a command may wait this long
// for another writer (a large pulse file takes a while to rewrite). A hook waits no longer than
// the lock bound its budget gives (`sys/budget.h`); a stop signal ends any wait at once.
inline constexpr std::chrono::milliseconds kLockWait{10000};

// A lock that is held: it is let go when the object goes. A lock that cannot be had is an error
// that says which file and why; the caller then writes nothing. The line is "cannot lock <lock
// file>: it is held by another process (waited N s) | <open error> | a stop signal ended the
// wait": held past the wait, a lock file that cannot be opened (a directory there), or a stop
// signal during the wait.
//
// A timed wait is a non-blocking flock tried again and again (every 5 ms, 20 ms after the first
// second) that ends at once when the stop mark is set (`note_stop_signal`). An uncontended lock is
// still had after a stop, so a teardown can take it. `blocking_at` waits in the kernel's flock,
// which a stop signal interrupts (our handlers do not restart calls); a stop that came before is
// seen first.
class FileLock {
public:
    // Locks "<target>.lock" (created when missing), waiting at most `wait`.
    [[nodiscard]] static Result<FileLock> for_file(const std::filesystem::path& target,
                                                   std::chrono::milliseconds wait = kLockWait);
    // Locks the file `lock_file` itself (created when missing), as `for_file` does.
    [[nodiscard]] static Result<FileLock> at(const std::filesystem::path& lock_file,
                                             std::chrono::milliseconds wait = kLockWait);
    // Locks the file `lock_file` itself (created when missing), waiting in the kernel until the
    // holder lets go or a stop signal comes (inside a hook: as `at`, within the hook's bound).
    [[nodiscard]] static Result<FileLock> blocking_at(const std::filesystem::path& lock_file);
    // Locks the directory `dir` itself, creating no file.
    [[nodiscard]] static Result<FileLock> on_directory(const std::filesystem::path& dir,
                                                       std::chrono::milliseconds wait = kLockWait);

    // Whether another holder has an exclusive lock on the existing file `lock_file`. Probed with a
    // shared non-blocking lock let go at once, so a holder that takes its lock with a short wait
    // is never refused because of a probe; a missing file is not held.
    static bool held_elsewhere(const std::filesystem::path& lock_file);

private:
    explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
    static Result<FileLock> take(Result<Fd> opened, const std::filesystem::path& what, std::chrono::milliseconds wait);
    StderrHold held_;  // before `fd_`: what was said under the lock goes out once it is let go
    Fd fd_;            // closing it releases the lock
};

}  // namespace vyk
