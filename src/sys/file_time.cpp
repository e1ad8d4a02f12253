#include "sys/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace vyk {

std::optional<std::chrono::system_clock::time_point> file_creation_time(const std::filesystem::path& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &st) != 0)
        return std::nullopt;
    // tmpfs before Linux 6.x, older ext file systems and most network ones have no birth time.
    const statx_timestamp* t = (st.stx_mask & STATX_BTIME) ? &st.stx_btime
                               : (st.stx_mask & STATX_MTIME) ? &st.stx_mtime
                                                             : nullptr;
    if (t == nullptr) return std::nullopt;
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(t->tv_sec) + nanoseconds(t->tv_nsec)));
}

}  // namespace vyk
