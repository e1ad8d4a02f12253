#pragma once
// UTF-8 checks and repair.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyk {

// Returns whether `s` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Returns `s` with every ill-formed sequence replaced by U+FFFD (one per maximal bad subpart).
std::string to_valid_utf8(std::string_view s);

// The last component of `p` when it is a non-empty, well-formed UTF-8 name.
std::optional<std::string> utf8_file_name(const std::filesystem::path& p);

// The code point at `valid[i]`, which must start a well-formed sequence, and `i` moved past it.
char32_t decode_utf8(std::string_view valid, size_t& i);
// Appends the UTF-8 form of `c` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t c);

}  // namespace vyk
