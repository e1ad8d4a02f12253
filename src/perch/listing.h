#pragma once
// The perch listing lines of `list`, `list-working` and the live-agent listings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "perch/queries.h"

namespace vyk {

// The Unix time of a record's `started` ("%Y-%m-%d %H:%M:%S" local, a blank, a zone label), else
// nothing. The label is not a real zone, so the local zone of this process reads it.
std::optional<int64_t> parse_started(std::string_view started);
// The listing lines, one per perch: id, state, online/offline, age of `started`, working
// directory (`printable`: any user may have named a folder on its path); columns padded to the
// widest entry.
std::vector<std::string> format_perch_lines(const std::vector<KnownPerch>& perches, int64_t now);

}  // namespace vyk
