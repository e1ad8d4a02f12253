#pragma once
// An access ACL as the kernel takes it in "system.posix_acl_access": a version, then each entry's
// tag, permissions and id, little-endian, sorted by tag and id as the kernel requires.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vyk::test {

struct AclSpec {
    uint16_t tag;
    unsigned perm;          // 4 read, 2 write, 1 search
    uint32_t id = 0xFFFFFFFFu;  // the uid or gid of a named entry
};

inline std::string acl_bytes(std::vector<AclSpec> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const AclSpec& a, const AclSpec& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
    std::string out;
    const auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(2, 4);
    for (const AclSpec& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return out;
}

}  // namespace vyk::test
