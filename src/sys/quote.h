#pragma once
// Quoting of text for diagnostics and for blocks shown to a model.

#include <string>
#include <string_view>

namespace vyk {

// Returns `s` between double quotes in debug form: `"` and `\` escaped with a backslash, tab, CR,
// LF and NUL as `\t` `\r` `\n` `\0`, other non-printable characters and every Grapheme_Extend
// character as `\u{hex}`, the rest kept; each byte of invalid UTF-8 counts as U+FFFD.
std::string quote_debug(std::string_view s);

}  // namespace vyk
