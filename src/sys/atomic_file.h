#pragma once
// Whole-file replacement for files other processes read, and the set-aside of a file we cannot
// parse, so that whatever replaces it loses nothing.

#include <filesystem>
#include <string_view>

#include "sys/result.h"

namespace vyk {

// Replaces `path` whole with `text` through a uniquely named sibling and a rename; on failure the
// temporary is removed, the target keeps its old content, and the error names the failed step.
Status atomic_write_string(const std::filesystem::path& path, std::string_view text);

// Renames a file we cannot parse to "<name>.corrupt-<epoch>" (then "-2", "-3", … when taken), so
// that whatever replaces it loses nothing and it stays for inspection. Returns the new name.
Result<std::filesystem::path> set_aside_corrupt(const std::filesystem::path& path);

}  // namespace vyk
