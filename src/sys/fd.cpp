#include "sys/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "sys/dir_anchor.h"
#include "sys/text.h"

namespace vyk {

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Status Fd::close() {
    const int fd = release();
    if (fd < 0) return {};
    if (::close(fd) != 0) return fail(std::string(std::strerror(errno)));
    return {};
}

Result<bool> wait_fd(int fd, short events, Deadline deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        const int wait = left <= 0 ? 0 : left > 2147483647 ? 2147483647 : static_cast<int>(left);
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, wait);
        if (n > 0) return true;
        if (n == 0) {
            if (left > 2147483647) continue;  // a very distant deadline is waited for in slices
            return false;
        }
        if (errno != EINTR) return fail(std::string(std::strerror(errno)));
    }
}

Result<Fd> open_fd(const std::filesystem::path& path, int flags, unsigned mode) {
    auto fd = open_regular(path, flags | O_NOFOLLOW, mode);
    if (fd) return std::move(*fd);
    const int err = fd.error();
    const std::string why = err == EINVAL ? "not a regular file" : err == ELOOP ? "is a symbolic link" : std::strerror(err);
    return fail(printable(path.native()) + ": " + why);
}

namespace {

// Reads `fd` to its end into `out` (at most `limit` bytes kept, `count` bytes seen), or until
// `stop` bytes have been seen; 0 or errno.
int read_into(int fd, std::string& out, size_t limit, uint64_t& count, size_t stop = SIZE_MAX) {
    char buf[65536];
    while (count < stop) {
        const ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
        if (n < 0) return errno;
        if (n == 0) return 0;
        const auto got = static_cast<size_t>(n);
        count += got;
        if (out.size() < limit) out.append(buf, std::min(got, limit - out.size()));
    }
    return 0;
}

}  // namespace

Result<std::string> read_all(int fd, size_t limit, uint64_t* total) {
    std::string out;
    uint64_t count = 0;
    if (const int err = read_into(fd, out, limit, count)) return fail(std::string(std::strerror(err)));
    if (total) *total = count;
    return out;
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
        if (n < 0) return fail(std::string(std::strerror(errno)));
        if (n == 0) return fail(std::string(std::strerror(EIO)));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

namespace {

// The wait until `wake` as ppoll takes it; none for a moment that never comes.
const timespec* wait_until(Deadline wake, timespec& ts) {
    if (wake == Deadline::max()) return nullptr;
    const auto left = std::max(wake - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    // Rounded up: a wait rounded down to nothing would spin until the moment.
    const auto us = std::chrono::ceil<std::chrono::microseconds>(left).count();
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    return &ts;
}

}  // namespace

StoppableWrite write_all_unless_stopped(int fd, std::string_view data, WhileBlocked* side) {
    sigset_t stops, outside;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
    ::pthread_sigmask(SIG_BLOCK, &stops, &outside);
    // Put back however the write ends: what `side` serves may unwind past it (a fatal stop).
    struct Restore {
        const sigset_t& mask;
        ~Restore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{outside};
    StoppableWrite out;
    std::vector<pollfd> fds;
    std::optional<Deadline> waiting_since;  // since when the bytes now due have waited for room
    bool said_waiting = false;              // `before_wait` called since bytes last went out
    while (out.written < data.size()) {
        // Blocked here, a stop that lands after this look is taken by the ppoll, which lets it in.
        if (stop_signal_seen()) {
            out.stopped = true;
            break;
        }
        fds.assign(1, pollfd{fd, POLLOUT, 0});
        Deadline wake = Deadline::max();
        if (side && !said_waiting) {
            // A reader that is only behind makes room within the grace; for one that stopped
            // reading, what must not wait as long as it likes is done first.
            const auto now = std::chrono::steady_clock::now();
            if (!waiting_since) waiting_since = now;
            if (now - *waiting_since >= kRoomGrace) {
                side->before_wait();
                said_waiting = true;
            } else {
                wake = *waiting_since + kRoomGrace;
            }
        }
        if (side) side->watch(fds, wake, out.written);
        timespec ts{};
        if (::ppoll(fds.data(), fds.size(), wait_until(wake, ts), &outside) < 0) {
            if (errno == EINTR) continue;
            out.error = errno;
            break;
        }
        if (side && !side->serve(std::span<const pollfd>(fds).subspan(1), out.written)) {
            out.abandoned = true;
            break;
        }
        const short ready = fds[0].revents;
        if (ready & POLLNVAL) {
            out.error = EBADF;
            break;
        }
        if (!(ready & (POLLOUT | POLLERR | POLLHUP))) continue;  // woken for what `side` serves
        // Let in during the write too: a terminal or a socket short of room may still block on a
        // whole chunk, and a stop then cuts it short (a partial count, or EINTR). A stop that came
        // while `side` was served is taken as the mask opens, and nothing more is written.
        const size_t chunk = std::min<size_t>(data.size() - out.written, PIPE_BUF);
        ::pthread_sigmask(SIG_SETMASK, &outside, nullptr);
        if (stop_signal_seen()) {
            ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
            out.stopped = true;
            break;
        }
        const ssize_t n = ::write(fd, data.data() + out.written, chunk);
        const int err = errno;
        ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        if (n < 0) {
            // Someone else set O_NONBLOCK on the shared description: wait for room again.
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
            out.error = err;
            break;
        }
        if (n == 0) {
            out.error = EIO;
            break;
        }
        out.written += static_cast<size_t>(n);
        waiting_since.reset();
        said_waiting = false;
    }
    return out;
}

Status touch(const std::filesystem::path& path) {
    auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return fail(fd.error());
    return fd->close();
}

namespace {

// `open_regular`, also giving the file's status as fstat found it.
Result<Fd, int> open_regular_stat(const std::filesystem::path& path, int flags, unsigned mode, struct stat& st) {
    const LookupAt at = lookup_at(path.c_str());
    Fd fd(retry_unless_stopped([&] { return ::openat(at.dir, at.path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode); }));
    if (!fd) return fail(errno);
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (flags & O_DIRECTORY) {
        if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
        return fd;
    }
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    return fd;
}

}  // namespace

Result<Fd, int> open_regular(const std::filesystem::path& path, int flags, unsigned mode) {
    struct stat st {};
    return open_regular_stat(path, flags, mode, st);
}

FileRead read_whole_file(const char* path, const ReadRules& rules) {
    const int flags = O_RDONLY | (rules.follow_links ? 0 : O_NOFOLLOW);
    Fd fd;
    if (rules.regular_only) {
        struct stat st {};
        auto opened = open_regular_stat(path, flags, 0644, st);
        // Only a failed open(2) leaves nothing opened: a FIFO or a device was opened, then refused.
        if (!opened) return {{}, opened.error(), opened.error() == EINVAL || opened.error() == EISDIR};
        // A file already over the cap is refused unread; one that grows is caught by the read below.
        if (rules.limit != SIZE_MAX && static_cast<uint64_t>(st.st_size) > rules.limit) return {{}, EFBIG, true};
        fd = std::move(*opened);
    } else {
        const LookupAt at = lookup_at(path);
        fd = Fd(retry_unless_stopped([&] { return ::openat(at.dir, at.path, flags | O_CLOEXEC); }));
        if (!fd) return {{}, errno, false};
    }
    FileRead out;
    out.opened = true;
    uint64_t count = 0;
    // One byte past the limit tells a file that grew (or a /proc entry, whose size reads 0).
    const size_t keep = rules.limit == SIZE_MAX ? SIZE_MAX : rules.limit + 1;
    if (const int err = read_into(fd.get(), out.bytes, keep, count, keep)) return {{}, err, true};
    if (count > rules.limit) return {{}, EFBIG, true};
    return out;
}

std::string read_error_text(const FileRead& r, const ReadRules& rules) {
    if (r.error == EINVAL && r.opened) return "not a regular file";
    if (r.error == ELOOP && !r.opened && !rules.follow_links) return "is a symbolic link";
    return std::strerror(r.error);
}

Result<std::string> read_utf8_file(const std::filesystem::path& path, const ReadRules& rules) {
    FileRead r = read_whole_file(path.c_str(), rules);
    if (r.error) return fail(read_error_text(r, rules));
    if (!is_valid_utf8(r.bytes)) return fail("stream did not contain valid UTF-8");
    return std::move(r.bytes);
}

}  // namespace vyk
