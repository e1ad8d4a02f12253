#pragma once
// A file made immutable (the attribute `chattr +i` sets: it can be read, but not written, renamed
// or removed) or append-only (`chattr +a`: it can also be appended to) for a scope, by root
// neither, which permission bits cannot do for a suite that runs as root; append-only is what a
// file in a directory the user may no longer write to also allows. Where the file system or the
// process cannot set it, `set()` is false and the test skips. The attribute is taken off at the
// end, so the test's directory can be removed.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <filesystem>
#include <utility>

#include "sys/fd.h"

namespace vyk::test {

enum class FileAttribute { immutable, append_only };

class ImmutableFile {
public:
    explicit ImmutableFile(std::filesystem::path path, FileAttribute attribute = FileAttribute::immutable)
        : path_(std::move(path)), flag_(attribute == FileAttribute::immutable ? FS_IMMUTABLE_FL : FS_APPEND_FL) {
        set_ = change(true);
        // Set, but a write that is not an append still opens: the file system keeps no such attribute.
        if (set_ && open_fd(path_, attribute == FileAttribute::immutable ? O_WRONLY | O_APPEND : O_WRONLY)) release();
    }
    ~ImmutableFile() { release(); }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;

    bool set() const { return set_; }
    // Takes the attribute off before the scope ends; true when it is off.
    bool release() {
        if (set_ && change(false)) set_ = false;
        return !set_;
    }

private:
    bool change(bool on) const {
        const auto fd = open_fd(path_, O_RDONLY);
        if (!fd) return false;
        int flags = 0;  // the kernel reads and writes an int, whatever the request's type says
        if (::ioctl(fd->get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags = on ? flags | flag_ : flags & ~flag_;
        return ::ioctl(fd->get(), FS_IOC_SETFLAGS, &flags) == 0;
    }

    std::filesystem::path path_;
    int flag_;
    bool set_ = false;
};

}  // namespace vyk::test
