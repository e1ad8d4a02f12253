#pragma once
// The perch listings of `list` and `list-working`, and the perch set the other perch commands
// (`whoami`, `stop`) walk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace vyk {

struct KnownPerch {
    std::string id;
    InfoJson info;
    bool online = false;
};

// Every perch with a readable record whose directory name is a valid id, sorted by id, each
// judged online or offline. Directories with other names are no perches of ours and are passed by.
std::vector<KnownPerch> known_perches();

// The Unix time of a record's `started` ("%Y-%m-%d %H:%M:%S" local, a blank, a zone label), else
// nothing. The label is not a real zone, so the local zone of this process reads it.
std::optional<int64_t> parse_started(std::string_view started);

// The listing lines, one per perch: id, state, online/offline, age of `started`, working
// directory; columns padded to the widest entry.
std::vector<std::string> format_perch_lines(const std::vector<KnownPerch>& perches, int64_t now);

}  // namespace vyk
