#include "perch/file_locks.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "perch/paths.h"
#include "sys/text.h"

namespace vyk {
namespace {

// Symbolic links resolved, so every spelling of one file (relative, through a link) shares a lock.
fs::path canonical_form(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path canon = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : canon;
}

bool lies_within(const fs::path& path, const fs::path& dir) {
    auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
    // A trailing "/" of `dir` shows as one empty last component.
    return d == dir.end() || (std::next(d) == dir.end() && d->empty());
}

}  // namespace

fs::path lock_file_for(const fs::path& target) {
    const fs::path canon = canonical_form(target);
    const fs::path home = qel_home();
    if (lies_within(canon, canonical_form(home))) {
        fs::path lock = target;
        lock += ".lock";
        return lock;
    }
    return home_subfolder("locks") / fmt::format("{:016x}.lock", fnv1a64(canon.native()));
}

Result<FileLock> lock_shared_file(const fs::path& target, std::chrono::milliseconds wait) {
    return FileLock::at(lock_file_for(target), wait);
}

}  // namespace vyk
