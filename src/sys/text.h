#pragma once
// Small text helpers over UTF-8: Unicode White_Space trimming, first lines, caps by character
// count, folding a multi-line message into one line, and a stable hash for file names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyk {

// True for the characters of the Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without White_Space characters at both ends (at the end only for the `_end` form).
std::string trim_white_space(std::string_view s);
std::string trim_white_space_end(std::string_view s);

// The text before the first "\n", without a "\r" directly before it; `s` itself when it has none.
std::string_view first_line(std::string_view s);

// Number of characters (UTF-8 lead bytes) in `s`.
size_t char_count(std::string_view s);

// `s` when it holds at most `max` characters, else its first `max` characters and U+2026.
std::string cap_chars(std::string_view s, size_t max);

// The 64-bit FNV-1a hash of the bytes of `s`: a short, stable file name for any text. Given the
// hash of the bytes before `s` as `seed`, the hash of them and `s` together.
inline constexpr uint64_t kFnv1a64Basis = 0xcbf29ce484222325ULL;
uint64_t fnv1a64(std::string_view s, uint64_t seed = kFnv1a64Basis);

// `s` trimmed, with every inner line break ("\r\n", "\n" or "\r") replaced by "; ".
std::string one_line(std::string_view s);

// `s` with its control characters written out, so that text from elsewhere (a sender, a message)
// stays one line of a log and cannot move a terminal's cursor: "\n" and "\r" as those two
// characters, other C0 controls and DEL as "\xHH", C1 controls as "\u00HH"; a tab stays.
std::string escape_controls(std::string_view s);

// Raw bytes from the file system (a name or a path, which another user may have chosen) fit for
// one line on a terminal: ill-formed UTF-8 replaced by U+FFFD, control characters written out as
// `escape_controls` does, and the characters that break a line or reorder what follows them
// (U+2028, U+2029, the bidirectional embeddings and overrides U+202A..U+202E, the isolates
// U+2066..U+2069, the marks U+200E, U+200F and U+061C) as "\u202e". Every name or path a message
// of the home shows goes through it.
std::string printable(std::string_view raw);

}  // namespace vyk
