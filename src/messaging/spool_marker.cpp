#include "messaging/spool_marker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "perch/paths.h"
#include "sys/fd.h"

namespace vyk {

namespace fs = std::filesystem;

namespace {

// Every taken name begins so; an older version's one taken name is this text alone.
constexpr std::string_view kTakenPrefix = ".has-messages.taken";

// A taken name no other take shares, not even one of a process with the same pid in another pid
// namespace: a rename onto a name that exists would replace that take's marker silently.
fs::path fresh_taken_name(std::string_view id) {
    static std::atomic<uint64_t> counter{0};
    uint64_t noise = 0;
    if (::getrandom(&noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise))
        noise = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    noise ^= counter.fetch_add(1) * 0x9e3779b97f4a7c15ull;
    return perch_dir(id) / fmt::format("{}.{}.{:016x}", kTakenPrefix, ::getpid(), noise);
}

// The taken names in the perch directory of `id`; nothing when it cannot be listed.
std::optional<std::vector<fs::path>> taken_names(std::string_view id, bool& no_directory) {
    const fs::path dir = perch_dir(id);
    auto fd = open_regular(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        no_directory = fd.error() == ENOENT;
        return std::nullopt;
    }
    DIR* d = ::fdopendir(fd->get());
    if (!d) return std::nullopt;
    (void)fd->release();
    std::vector<fs::path> names;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name).starts_with(kTakenPrefix)) names.push_back(dir / e->d_name);
        errno = 0;
    }
    const bool read_whole = errno == 0;
    ::closedir(d);
    if (!read_whole) return std::nullopt;
    return names;
}

// Removes the marker or a taken name, whatever stands there, never following a link.
void remove_name(const fs::path& p) {
    if (::unlink(p.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) (void)::rmdir(p.c_str());
}

}  // namespace

void touch_has_messages(std::string_view id) { (void)touch(has_messages_file(id)); }

MarkerTake take_has_messages(std::string_view id) {
    MarkerTake take;
    const fs::path marker = has_messages_file(id), own = fresh_taken_name(id);
    const bool renamed = ::rename(marker.c_str(), own.c_str()) == 0;
    if (renamed) take.own = own;
    else if (errno != ENOENT) return take;  // could not tell: look
    // A taken name of another take: its consumer has not settled its claim yet, or died first.
    bool no_directory = false;
    auto seen = taken_names(id, no_directory);
    if (!seen) {
        take.look = renamed || !no_directory;
        return take;
    }
    take.seen = std::move(*seen);
    take.look = renamed || !take.seen.empty();
    return take;
}

void settle_has_messages(std::string_view id, const MarkerTake& take, bool rows_stay) {
    if (rows_stay && !touch(has_messages_file(id))) {
        struct stat st {};
        if (::lstat(has_messages_file(id).c_str(), &st) != 0 && errno == ENOENT) return;
    }
    for (const fs::path& p : take.seen) remove_name(p);
    if (!take.own.empty() && std::find(take.seen.begin(), take.seen.end(), take.own) == take.seen.end())
        remove_name(take.own);
}

}  // namespace vyk
