#pragma once
// When a file was created, as far as the file system knows.

#include <chrono>
#include <filesystem>
#include <optional>

namespace vyk {

// The file's birth time (statx), else its modification time where the file system records no
// birth; nothing when its metadata cannot be read. Symbolic links are followed.
std::optional<std::chrono::system_clock::time_point> file_creation_time(const std::filesystem::path& path);

}  // namespace vyk
