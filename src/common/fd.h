#pragma once
// A move-only file descriptor that closes itself.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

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
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// The whole content of the file at `path`, or the errno of the failed open or read. Plain reads,
// no stream: hooks read several small files (and /proc entries) on every start.
struct FileRead {
    std::string bytes;
    int error = 0;        // 0 when read whole
    bool opened = false;  // false: the open failed
};
inline FileRead read_whole_file(const char* path) {
    FileRead out;
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return {{}, errno, false};
    out.opened = true;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            out.bytes.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return out;
        } else if (errno != EINTR) {
            return {{}, errno, true};
        }
    }
}

}  // namespace vyk
