#pragma once
// When a file was created, as far as the file system knows, and what tells one version of a file
// from the next.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vyk {

// The file's birth time (statx), else its modification time where the file system records no
// birth; nothing when its metadata cannot be read. Symbolic links are followed.
std::optional<std::chrono::system_clock::time_point> file_creation_time(const std::filesystem::path& path);

// A file as far as a change to it shows: which file stands at the path, its length and its
// modification time. A file replaced whole (written beside, then renamed) has another.
struct FileStamp {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
enum class FollowLink { no, yes };
// The stamp of what stands at `path`; nothing when nothing does (or it cannot be looked at).
std::optional<FileStamp> file_stamp(const std::filesystem::path& path, FollowLink follow);

}  // namespace vyk
