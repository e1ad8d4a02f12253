/*
 * Decodes the raw bytes of the "system.posix_acl_access" attribute into entries and derives who
 * may write. read_access_acl fetches the bytes with a growing buffer. parse_access_acl checks the
 * size, version and tags, and acl_writers applies the mask rule to the entries.
 */
#include "sys/acl.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace vyk {
namespace {

constexpr uint32_t kAclVersion = 2;
// Layout: a 4-byte version, then entries of a 2-byte tag, 2-byte perm and 4-byte id.
constexpr size_t kHeader = 4, kEntry = 8;
constexpr uint16_t kWrite = 2;

uint32_t le32(const char* p) {
    // Reading through unsigned char keeps bytes above 0x7F from sign-extending. Assembling byte by
    // byte also makes the result independent of host byte order and alignment.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}
uint16_t le16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint16_t(u[0] | u[1] << 8);
}

}  // namespace

Result<std::vector<AclEntry>, std::string> parse_access_acl(std::string_view raw) {
    // Example: 28 bytes give three entries, while 30 bytes fail. A header-only attribute of 4
    // bytes passes with no entries.
    if (raw.size() < kHeader || (raw.size() - kHeader) % kEntry != 0)
        return fail(std::string("an ACL of ") + std::to_string(raw.size()) + " bytes");
    if (const uint32_t v = le32(raw.data()); v != kAclVersion)
        return fail(std::string("an ACL of version ") + std::to_string(v));
    std::vector<AclEntry> out;
    for (size_t at = kHeader; at < raw.size(); at += kEntry) {
        AclEntry e{le16(raw.data() + at), le16(raw.data() + at + 2), le32(raw.data() + at + 4)};
        switch (e.tag) {
        case AclEntry::user_obj: case AclEntry::user: case AclEntry::group_obj:
        case AclEntry::group: case AclEntry::mask: case AclEntry::other: break;
        // One unknown tag rejects the whole ACL instead of being skipped.
        default: return fail(std::string("an ACL entry of tag ") + std::to_string(e.tag));
        }
        out.push_back(e);
    }
    return out;
}

Result<std::optional<std::vector<AclEntry>>, int> read_access_acl(const std::string& path) {
    // A minimal ACL is its mode; a long one (32 entries is the common file systems' limit) fits.
    std::string raw(kHeader + 64 * kEntry, '\0');
    for (;;) {
        const ssize_t n = ::lgetxattr(path.c_str(), "system.posix_acl_access", raw.data(), raw.size());
        if (n >= 0) {
            raw.resize(static_cast<size_t>(n));
            break;
        }
        // Both errors mean there is no ACL beyond the mode, so they give an empty optional, not an
        // error.
        if (errno == ENODATA || errno == ENOTSUP) return std::optional<std::vector<AclEntry>>{};
        // ERANGE means the buffer was too small. It grows fourfold each time (516, 2064, 8256, …
        // bytes) until it passes 1 MiB, after which the errno is returned.
        if (errno != ERANGE || raw.size() > (1u << 20)) return fail(errno);
        raw.resize(raw.size() * 4);
    }
    auto acl = parse_access_acl(raw);
    // The parser's message is dropped, and only EINVAL reaches the caller.
    if (!acl) return fail(EINVAL);
    return std::optional<std::vector<AclEntry>>(std::move(*acl));
}

AclWriters acl_writers(const std::vector<AclEntry>& acl) {
    // Without a mask (an ACL of the three base entries) nothing narrows the owning group's entry.
    bool masked_write = true;
    for (const AclEntry& e : acl)
        if (e.tag == AclEntry::mask) masked_write = (e.perm & kWrite) != 0;
    AclWriters w;
    if (!masked_write) return w;
    for (const AclEntry& e : acl) {
        // user_obj is the owner and is not listed.
        if ((e.perm & kWrite) == 0) continue;
        if (e.tag == AclEntry::user) w.users.push_back(e.id);
        else if (e.tag == AclEntry::group) w.groups.push_back(e.id);
        else if (e.tag == AclEntry::group_obj) w.owning_group = true;
    }
    return w;
}

}  // namespace vyk
