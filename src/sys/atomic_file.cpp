#include "sys/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "sys/dirs.h"
#include "sys/fd.h"
#include "sys/proc.h"
#include "sys/text.h"
#include "sys/time.h"
#include "sys/utf8.h"

namespace vyk {
namespace fs = std::filesystem;
namespace {

std::string path_text(const fs::path& p) { return printable(p.native()); }

// A temporary sibling that is removed unless it was renamed over its target.
class Temporary {
public:
    explicit Temporary(fs::path p) : path_(std::move(p)) {}
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const fs::path& path() const { return path_; }
    void committed() { path_.clear(); }

private:
    fs::path path_;
};

}  // namespace

namespace {

// The first free "<path>.corrupt-<epoch>" ("-2", "-3", … after it).
fs::path corrupt_name(const fs::path& path) {
    const std::string base = path.string() + ".corrupt-" + std::to_string(now_epoch_secs());
    fs::path target = base;
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(target, ec)) && n < 100; ++n) target = base + "-" + std::to_string(n);
    return target;
}

}  // namespace

Result<fs::path> set_aside_corrupt(const fs::path& path) {
    const fs::path target = corrupt_name(path);
    std::error_code ec;
    fs::rename(path, target, ec);
    if (ec) return fail("cannot move " + printable(path.native()) + " aside: " + ec.message());
    return target;
}

Result<KeptAside> keep_corrupt_aside(const fs::path& path) {
    const fs::path target = corrupt_name(path);
    if (::link(path.c_str(), target.c_str()) == 0) return KeptAside{target, true};
    // No hard link here (a directory, a file system without them): moved aside as before.
    auto moved = set_aside_corrupt(path);
    if (!moved) return fail(moved.error());
    return KeptAside{std::move(*moved), false};
}

namespace {

// The decimal number that `text` spells the way `std::to_string` does (no sign, no leading zero, at
// most 10 digits), else nothing.
std::optional<uint64_t> plain_decimal(std::string_view text) {
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

// The writer's pid when `entry` is a temporary of the target named `name` ("<name>.<pid>.<n>.tmp").
std::optional<uint64_t> temporary_writer(std::string_view entry, std::string_view name) {
    constexpr std::string_view kEnd = ".tmp";
    if (entry.size() <= name.size() + kEnd.size() + 1 || !entry.starts_with(name) || entry[name.size()] != '.' ||
        !entry.ends_with(kEnd))
        return std::nullopt;
    const std::string_view middle = entry.substr(name.size() + 1, entry.size() - name.size() - 1 - kEnd.size());
    const size_t dot = middle.find('.');
    if (dot == std::string_view::npos || !plain_decimal(middle.substr(dot + 1))) return std::nullopt;
    return plain_decimal(middle.substr(0, dot));
}

// Removes the temporaries of the target `name` in `dir` whose writer is not alive (the pid guard
// of sys/proc): a writer killed before its rename leaves its temporary, which nothing else would
// ever remove. A live pid's stays (its writer may be at work; a reused pid only delays the
// removal); only regular files go, and no link is followed. One listing of the directory.
void remove_leftover_temporaries(const fs::path& dir, std::string_view name) {
    auto opened = open_regular(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY);
    if (!opened) return;
    const int fd = opened->get();
    (void)for_each_entry(fd, [&](std::string_view entry) {
        const auto writer = temporary_writer(entry, name);
        if (!writer || is_process_alive(static_cast<int64_t>(*writer))) return true;
        const std::string leftover(entry);
        struct stat st {};
        if (::fstatat(fd, leftover.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            (void)::unlinkat(fd, leftover.c_str(), 0);
        return true;
    });
}

// Writes a uniquely named sibling of `path` (created with `create_mode`) through `fill` (which
// writes to the descriptor it is given), gives it `mode` when set, and renames it over `path`. Two
// writers of one target never share a temporary file; a failed step removes it and leaves the
// target as it was.
template <class Fill>
Status replace_through_sibling(const fs::path& path, unsigned create_mode, std::optional<mode_t> mode, Fill&& fill) {
    static std::atomic<unsigned> counter{0};
    std::string name = path.filename().native();
    const fs::path dir = path.parent_path();
    // A name that is no UTF-8 writes through "epoch": whose leftovers those are cannot be told.
    if (name.empty() || !is_valid_utf8(name)) name = "epoch";
    else remove_leftover_temporaries(dir, name);
    fs::path tmp_path;
    Fd fd;
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        tmp_path = dir / (name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp");
        auto opened = open_regular(tmp_path, O_WRONLY | O_CREAT | O_EXCL, create_mode);
        if (opened) fd = std::move(*opened);
        else if ((err = opened.error()) != EEXIST) break;
    }
    if (!fd) return fail("create " + path_text(tmp_path) + ": " + std::strerror(err));
    Temporary tmp(tmp_path);
    if (auto w = fill(fd.get()); !w) return fail("write " + path_text(tmp_path) + ": " + w.error());
    // fchmod, not the open's mode: the umask must not narrow what the old file allowed.
    if (mode && ::fchmod(fd.get(), *mode) != 0)
        return fail("chmod " + path_text(tmp_path) + ": " + std::strerror(errno));
    if (auto c = fd.close(); !c) return fail("write " + path_text(tmp_path) + ": " + c.error());
    if (::rename(tmp_path.c_str(), path.c_str()) != 0)
        return fail("rename " + path_text(tmp_path) + " to " + path_text(path) + ": " + std::strerror(errno));
    tmp.committed();
    return {};
}

Status write_text(int fd, std::string_view text) { return write_all(fd, text); }

// Whether we could write the file `path` (with `st`) in place. Root passes faccessat(2) for any
// file, so for root at least one write bit must be set.
bool may_write(const fs::path& path, const struct stat& st) {
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return false;
    return ::geteuid() != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

Status atomic_write_string(const fs::path& path, std::string_view text, FileBits bits) {
    const auto fill = [&](int fd) { return write_text(fd, text); };
    if (bits == FileBits::home) return replace_through_sibling(path, 0600, std::nullopt, fill);
    std::optional<mode_t> mode;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
    return replace_through_sibling(path, 0644, mode, fill);
}

Status atomic_write_string_keep_mode(const fs::path& path, std::string_view text) {
    fs::path target = path;
    std::error_code ec;
    // Renaming over a link would replace the link with a plain file; the file it names is meant.
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        target = fs::canonical(path, ec);
        if (ec) return fail("resolve " + path_text(path) + ": " + ec.message());
    }
    std::optional<mode_t> mode;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 0777;
        // A rename needs only the folder: the file's own mode is what its owner asked for.
        if (!may_write(target, st)) return fail(path_text(target) + ": not writable (" + std::strerror(EACCES) + ")");
    }
    return replace_through_sibling(target, 0644, mode, [&](int fd) { return write_text(fd, text); });
}

Status atomic_copy_file(const fs::path& source, const fs::path& target) {
    // A FIFO or a device in the source's place must not hold the caller at the open.
    auto in = open_regular(source, O_RDONLY);
    if (!in) {
        if (in.error() == EINVAL) return fail(path_text(source) + ": not a regular file");
        return fail("open " + path_text(source) + ": " + std::strerror(in.error()));
    }
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return fail("stat " + path_text(source) + ": " + std::strerror(errno));
    return replace_through_sibling(target, 0644, static_cast<mode_t>(st.st_mode & 0777), [&](int out) -> Status {
        char buf[1 << 16];
        for (;;) {
            const ssize_t n = retry_eintr([&] { return ::read(in->get(), buf, sizeof buf); });
            if (n < 0) return fail("read " + path_text(source) + ": " + std::strerror(errno));
            if (n == 0) return {};
            if (auto w = write_all(out, std::string_view(buf, static_cast<size_t>(n))); !w) return w;
        }
    });
}

}  // namespace vyk
