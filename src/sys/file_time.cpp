/*
 * Reads a path's metadata through the directory handle and relative path that `lookup_at` gives.
 * `file_creation_time` asks statx for birth and modification times and takes the birth time when
 * the file system reports one. `file_stamp` packs device, inode, size and nanosecond modification
 * time into one comparable value.
 */
#include "sys/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "sys/dir_anchor.h"

namespace vyk {

std::optional<std::chrono::system_clock::time_point> file_creation_time(const std::filesystem::path& path) {
    struct statx st {};
    const LookupAt at = lookup_at(path.c_str());
    if (::statx(at.dir, at.path, AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &st) != 0)
        return std::nullopt;
    // tmpfs before Linux 6.x, older ext file systems and most network ones have no birth time.
    const statx_timestamp* t = (st.stx_mask & STATX_BTIME) ? &st.stx_btime
                               : (st.stx_mask & STATX_MTIME) ? &st.stx_mtime
                                                             : nullptr;
    if (t == nullptr) return std::nullopt;
    using namespace std::chrono;
    // Seconds and nanoseconds are summed, then cast to the clock's tick: tv_sec 5 with tv_nsec
    // 250000000 gives 5.25 s.
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(t->tv_sec) + nanoseconds(t->tv_nsec)));
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path, FollowLink follow) {
    struct stat st {};
    const LookupAt at = lookup_at(path.c_str());
    // With `FollowLink::no` a symbolic link's own stamp is taken, not that of its target.
    if (::fstatat(at.dir, at.path, &st, follow == FollowLink::yes ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    // The modification time folds into one nanosecond count: tv_sec 2, tv_nsec 7 gives 2000000007.
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace vyk
