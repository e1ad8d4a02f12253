#pragma once
// Where the lock of a shared file lives. A file inside the home is locked through its sibling
// "<file>.lock"; a file outside it (the project's agent-id list) through "<home>/locks/<hash>.lock",
// so no lock file ever appears in the user's project, where `git status` would show it.

#include <chrono>
#include <filesystem>

#include "sys/file_lock.h"

namespace vyk {

// The lock file of `target`: "<target>.lock" inside the home, else under the home's "locks"
// folder (created), named by the 64-bit FNV-1a hash, in 16 hex digits, of the target's canonical
// absolute path.
std::filesystem::path lock_file_for(const std::filesystem::path& target);

// Locks `target` for a read-modify-write through `lock_file_for`, as `FileLock::for_file` does.
[[nodiscard]] Result<FileLock> lock_shared_file(const std::filesystem::path& target,
                                                std::chrono::milliseconds wait = kLockWait);

}  // namespace vyk
