#include "sys/dir_anchor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vyk {
namespace {

constexpr std::string_view kThroughFd = "/proc/self/fd/";
// Anchors sit at 10 or above: the children of `run_process` keep them at their numbers while
// their standard streams (and a detached child's report pipe at 3) are put below.
constexpr int kLowestAnchorFd = 10;

struct Anchor {
    int fd;
    dev_t dev;
    ino_t ino;
    std::string access;
    std::string text;
};

// Which descriptors below kFdBits are anchors, for `lookup_at` to tell without the lock: an
// anchor is never closed, so a bit once set stays true.
constexpr int kFdBits = 1024;
std::atomic<uint64_t> anchor_bits[kFdBits / 64];

bool is_anchor_fd(int fd) {
    return fd >= 0 && fd < kFdBits &&
           (anchor_bits[fd / 64].load(std::memory_order_acquire) >> (fd % 64) & 1) != 0;
}

std::mutex anchors_mutex;
std::vector<Anchor>& anchors() {
    static std::vector<Anchor> list;  // never shrinks: a path handed out stays good
    return list;
}

}  // namespace

std::optional<std::string> anchor_directory(int dir_fd, std::string text) {
    struct stat st {};
    if (dir_fd < 0 || ::fstat(dir_fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    const std::lock_guard lock(anchors_mutex);
    for (const Anchor& a : anchors())
        if (a.dev == st.st_dev && a.ino == st.st_ino && a.text == text) return a.access;
    const int kept = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, kLowestAnchorFd);
    if (kept < 0) return std::nullopt;
    std::string access = std::string(kThroughFd) + std::to_string(kept);
    // The path must lead to the directory itself: without /proc (or with another one mounted
    // there) it would lead nowhere, or elsewhere.
    struct stat through {};
    if (::stat(access.c_str(), &through) != 0 || through.st_dev != st.st_dev || through.st_ino != st.st_ino) {
        ::close(kept);
        return std::nullopt;
    }
    anchors().push_back({kept, st.st_dev, st.st_ino, access, std::move(text)});
    if (kept < kFdBits) anchor_bits[kept / 64].fetch_or(uint64_t{1} << (kept % 64), std::memory_order_release);
    return anchors().back().access;
}

std::string anchored_as_text(std::string_view s) {
    size_t at = s.find(kThroughFd);
    if (at == std::string_view::npos) return std::string(s);
    const std::lock_guard lock(anchors_mutex);
    std::string out;
    size_t from = 0;
    for (; at != std::string_view::npos; at = s.find(kThroughFd, at + 1)) {
        const char* digits = s.data() + at + kThroughFd.size();
        int fd = -1;
        const auto [end, ec] = std::from_chars(digits, s.data() + s.size(), fd);
        if (ec != std::errc()) continue;
        const auto a = std::find_if(anchors().begin(), anchors().end(), [&](const Anchor& x) { return x.fd == fd; });
        if (a == anchors().end()) continue;
        out.append(s.substr(from, at - from));
        out += a->text;
        from = static_cast<size_t>(end - s.data());
    }
    out.append(s.substr(from));
    return out;
}

std::vector<int> anchor_fds() {
    const std::lock_guard lock(anchors_mutex);
    std::vector<int> fds;
    for (const Anchor& a : anchors()) fds.push_back(a.fd);
    std::sort(fds.begin(), fds.end());
    return fds;
}

LookupAt lookup_at(const char* path) {
    const std::string_view p(path);
    if (!p.starts_with(kThroughFd)) return {AT_FDCWD, path};
    int fd = -1;
    const char* digits = path + kThroughFd.size();
    const auto [end, ec] = std::from_chars(digits, path + p.size(), fd);
    // The anchor itself, a rest that would read as absolute ("//x"), or a path not through one of
    // ours, is looked up as it is.
    if (ec != std::errc() || end == digits || *end != '/' || end[1] == '\0' || end[1] == '/' || !is_anchor_fd(fd))
        return {AT_FDCWD, path};
    return {fd, end + 1};
}

std::optional<struct stat> anchor_stat(std::string_view access) {
    int fd = -1;
    {
        const std::lock_guard lock(anchors_mutex);
        for (const Anchor& a : anchors())
            if (a.access == access) fd = a.fd;
    }
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    return st;
}

}  // namespace vyk
