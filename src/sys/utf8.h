#pragma once
// UTF-8 checks and repair.

#include <string>
#include <string_view>

namespace vyk {

// Returns whether `s` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Returns `s` with every ill-formed sequence replaced by U+FFFD (one per maximal bad subpart).
std::string to_valid_utf8(std::string_view s);

}  // namespace vyk
