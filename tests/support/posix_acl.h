#pragma once
// A folder's access ACL written as the kernel stores it (the "system.posix_acl_access" extended
// attribute), so that tests need no setfacl: a version, then entries of a tag, permissions and an
// id, little-endian, sorted by tag and then id. Writing it sets the mode's group bits to the mask,
// as setfacl does.

#include <sys/types.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace vyk::test {

struct AclEntry {
    enum Tag : uint16_t { user_obj = 0x01, user = 0x02, group_obj = 0x04, group = 0x08, mask = 0x10, other = 0x20 };
    Tag tag;
    uint16_t perm;                // r = 4, w = 2, x = 1
    uint32_t id = 0xFFFFFFFFu;    // a named user's uid or group's gid; none for the others
};

// The attribute's bytes for `entries` (put in the kernel's order here).
inline std::string acl_xattr(std::vector<AclEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const AclEntry& a, const AclEntry& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
    std::string out;
    const auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(2, 4);  // the format's version
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return out;
}

// Sets `dir`'s access ACL to `entries`; 0, or the errno of setxattr.
inline int set_access_acl(const std::filesystem::path& dir, const std::vector<AclEntry>& entries) {
    const std::string bytes = acl_xattr(entries);
    return ::setxattr(dir.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0 ? 0 : errno;
}

// `dir`'s access ACL as the kernel gives it back (empty when it has none or it cannot be read).
inline std::string access_acl(const std::filesystem::path& dir) {
    std::string bytes(1024, '\0');
    const ssize_t n = ::getxattr(dir.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return bytes;
}

}  // namespace vyk::test
