#pragma once
// A file's POSIX access ACL, as the kernel keeps it in the extended attribute
// "system.posix_acl_access", and which users and groups it lets write. A folder with an ACL shows
// the ACL's mask as its group bits, so its mode alone does not tell who may write it: a named
// entry with write, under a mask with write, may.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

namespace vyk {

struct AclEntry {
    enum Tag : uint16_t { user_obj = 0x01, user = 0x02, group_obj = 0x04, group = 0x08, mask = 0x10, other = 0x20 };
    uint16_t tag = 0;
    uint16_t perm = 0;  // 4 read, 2 write, 1 search
    uint32_t id = 0;    // the uid or gid of a named entry
};

// The entries of the attribute's bytes `raw` (version 2, then 8 bytes an entry, little-endian);
// the error says what is wrong with them.
Result<std::vector<AclEntry>, std::string> parse_access_acl(std::string_view raw);

// The access ACL of the folder at `path`, read without following a link at its end; none when it
// has none beyond its mode (or its file system keeps none). The error is the errno.
Result<std::optional<std::vector<AclEntry>>, int> read_access_acl(const std::string& path);

// Who besides the owner an ACL lets write: its named users and groups with write, and whether its
// owning group may, each under the mask.
struct AclWriters {
    std::vector<uint32_t> users;
    std::vector<uint32_t> groups;
    bool owning_group = false;
};
AclWriters acl_writers(const std::vector<AclEntry>& acl);

}  // namespace vyk
