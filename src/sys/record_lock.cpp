/*
 * Manages POSIX record locks over the whole file. `open` creates the descriptor. `take` and
 * `let_go` set and clear a write lock on it and keep `held_` in step. `holder` and
 * `record_lock_holder` use F_GETLK to ask who would block a write lock.
 */
#include "sys/record_lock.h"

#include <fcntl.h>

namespace vyk {
namespace {

struct flock whole_file(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // to the end, however long the file grows
    return fl;
}

std::optional<pid_t> holder_of(int fd) {
    struct flock fl = whole_file(F_WRLCK);
    // F_GETLK rewrites `fl` to describe a lock that would refuse a write lock, or sets `l_type` to
    // F_UNLCK when none would; a failing call also yields nothing.
    if (retry_eintr([&] { return ::fcntl(fd, F_GETLK, &fl); }) != 0 || fl.l_type == F_UNLCK) return std::nullopt;
    return fl.l_pid;
}

}  // namespace

Result<RecordLock> RecordLock::open(const std::filesystem::path& path) {
    auto fd = open_fd(path, O_RDWR | O_CREAT);
    if (!fd) return fail(fd.error());
    return RecordLock(std::move(*fd));
}

bool RecordLock::take() {
    if (held_) return true;
    struct flock fl = whole_file(F_WRLCK);
    held_ = retry_eintr([&] { return ::fcntl(fd_.get(), F_SETLK, &fl); }) == 0;
    return held_;
}

void RecordLock::let_go() {
    if (!held_) return;
    struct flock fl = whole_file(F_UNLCK);
    (void)::fcntl(fd_.get(), F_SETLK, &fl);
    held_ = false;
}

std::optional<pid_t> RecordLock::holder() const { return holder_of(fd_.get()); }

std::optional<pid_t> record_lock_holder(const std::filesystem::path& path) {
    const auto fd = open_fd(path, O_RDONLY);
    if (!fd) return std::nullopt;
    return holder_of(fd->get());
}

}  // namespace vyk
