/*
 * Makes a debug rendering of text. The input is first made valid UTF-8, then decoded one code
 * point at a time. Each code point is either given a short escape, copied as UTF-8, or written as
 * a hex escape.
 */
#include "sys/quote.h"

#include <cstdio>

#include "sys/unicode_tables.h"
#include "sys/utf8.h"

namespace vyk {

std::string quote_debug(std::string_view s) {
    // Ill-formed input is shown with U+FFFD, one for each maximal ill-formed subpart.
    const std::string text = to_valid_utf8(s);
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = decode_utf8(text, i);
        switch (c) {
        // Inside the switch, `continue` moves straight to the next loop turn, so escaped
        // characters never reach the printable test below.
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
        }
        if (is_unicode_printable(c) && !is_grapheme_extend(c)) {
            append_utf8(out, c);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        }
    }
    out += '"';
    return out;
}

}  // namespace vyk
