#pragma once
// File descriptors: a move-only owner that closes itself, the one place that retries a system call
// interrupted by a signal, and whole reads and writes built on them.

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/result.h"
#include "sys/stop_signal.h"

namespace vyk {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    // Closes now and reports the close's own failure (a write the kernel could not complete).
    Status close();

private:
    int fd_ = -1;
};

// Calls `f` again for as long as it fails with EINTR; returns its last result.
template <class F>
auto retry_eintr(F&& f) {
    for (;;) {
        auto r = f();
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Calls `f` again for as long as it fails with EINTR and no stop signal has come
// (`note_stop_signal`); then its EINTR is returned. Every open and lock wait of ours goes through
// it, so a stopping process is never held by one.
template <class F>
auto retry_unless_stopped(F&& f) {
    for (;;) {
        auto r = f();
        if (r >= 0 || errno != EINTR || stop_signal_seen()) return r;
    }
}

// A moment on the monotonic clock by which a wait must end.
using Deadline = std::chrono::steady_clock::time_point;

// Waits until `fd` reports one of `events` (poll(2)) or `deadline` passes; true when it is ready,
// false when the deadline came first. A signal does not end the wait early.
Result<bool> wait_fd(int fd, short events, Deadline deadline);

// Opens a file of ours (in the home) at `path` with `flags` and `mode` (a file it creates is the
// user's alone by default): as `open_regular`, and never through a symbolic link (O_NOFOLLOW
// added). An error names the path and why ("not a regular file" for a FIFO, a device or a socket).
Result<Fd> open_fd(const std::filesystem::path& path, int flags, unsigned mode = 0600);

// Reads `fd` to its end. At most `limit` bytes are kept; `total`, when given, receives the count
// of every byte read, so a caller can say how much was refused. A failed read is an error.
Result<std::string> read_all(int fd, size_t limit = SIZE_MAX, uint64_t* total = nullptr);
// Writes all of `data` to `fd`, retrying partial writes; a failed or empty write is an error.
Status write_all(int fd, std::string_view data);

// How `write_all_unless_stopped` ended.
struct StoppableWrite {
    size_t written = 0;      // bytes that went out
    bool stopped = false;    // a stop signal (`note_stop_signal`) came before all of them did
    int error = 0;           // errno of the write that failed; 0 when none did
    bool abandoned = false;  // what it served meanwhile gave the write up (`WhileBlocked::serve`)
    bool whole() const { return !stopped && error == 0 && !abandoned; }
};
// How long a write waits for room before it calls `WhileBlocked::before_wait`: a reader that keeps
// up frees room well within it, so only a stopped or a very slow one costs that work.
inline constexpr std::chrono::milliseconds kRoomGrace{10};
// What a write also serves while it waits for room: descriptors of its own and work due by a
// moment of its own (a listener's connections, whose senders must not wait on a slow reader).
// Called with the stop signals blocked, so its work is short: a stop waits for it.
class WhileBlocked {
public:
    // Appends the descriptors to watch beside the one written to, and brings `wake` forward to the
    // moment by which `serve` must run even when none of them is ready. `written`: bytes out so far.
    virtual void watch(std::vector<pollfd>& fds, Deadline& wake, size_t written) = 0;
    // After each wait, before the next bytes go out: `ready` are the descriptors `watch` appended,
    // with what the wait found. False gives the write up (`abandoned`), no more is written.
    virtual bool serve(std::span<const pollfd> ready, size_t written) = 0;
    // The descriptor written to has had no room for `kRoomGrace`: the write is about to wait for
    // it, as long as its reader leaves it full. For what must not wait that long.
    virtual void before_wait() {}

protected:
    ~WhileBlocked() = default;
};
// Writes all of `data` to the blocking descriptor `fd` unless a stop signal comes first: the stop
// signals are let in while it waits for room (`ppoll`) and while it writes, never between its look
// at the stop mark and the wait, and it writes at most PIPE_BUF bytes at a time, which a pipe with
// room takes without blocking. So a stop ends it at once however long its reader leaves a pipe
// full, and a stop seen before a write means no more is written. O_NONBLOCK is never set on `fd`
// (a terminal's or a shell's open file description is shared). With `side`, the wait also serves
// what `side` watches. For a thread of a process whose other threads, if any, block the stop
// signals.
StoppableWrite write_all_unless_stopped(int fd, std::string_view data, WhileBlocked* side = nullptr);
// Creates `path` empty, or empties it when it exists.
Status touch(const std::filesystem::path& path);

// The one open of every file we read or write: opens the regular file at `path` with `flags`
// (close-on-exec, O_NONBLOCK and O_NOCTTY added, so neither a FIFO nor a device can hold the
// caller, and a stop signal ends the open); anything else that is there is refused after fstat
// with EINVAL, a directory with EISDIR. With O_DIRECTORY in `flags` only a directory is taken
// (else ENOTDIR). The error is the errno.
Result<Fd, int> open_regular(const std::filesystem::path& path, int flags, unsigned mode = 0644);

// How `read_whole_file` takes the file at a path.
inline constexpr size_t FILE_READ_LIMIT = 16u << 20;
struct ReadRules {
    size_t limit = FILE_READ_LIMIT;  // a longer file is refused with EFBIG, unread
    // A symbolic link at the path is refused (ELOOP): a file of the home is never read through
    // one. true only for a file the user names or another program owns (the host's settings,
    // /etc/passwd, /proc, a project's file), which may be a link on purpose.
    bool follow_links = false;
    bool regular_only = true;  // false: a FIFO or a device is read, blocking, to its end
};

// The whole content of the file at `path`, or the errno of the failed open or read. Plain reads,
// no stream: hooks read several small files (and /proc entries) on every start. Under the
// default rules only a regular file of at most `FILE_READ_LIMIT` bytes is read, and nothing
// blocks: this is the one reader of every file a hook reads.
struct FileRead {
    std::string bytes;
    int error = 0;        // 0 when read whole
    bool opened = false;  // false: the open failed
};
FileRead read_whole_file(const char* path, const ReadRules& rules = {});
// Why the read `r`, made under `rules`, failed: the system's text, "is a symbolic link" for a link
// refused at the path, "not a regular file" for a FIFO, device or socket.
std::string read_error_text(const FileRead& r, const ReadRules& rules);
// The whole file at `path` as UTF-8 text; an error with `read_error_text` otherwise (bad UTF-8 is
// an error too: "stream did not contain valid UTF-8").
Result<std::string> read_utf8_file(const std::filesystem::path& path, const ReadRules& rules = {});

}  // namespace vyk
