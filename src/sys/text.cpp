/*
 * Works on UTF-8 text without a full decoder. decode_at reads one character and takes a malformed
 * or truncated sequence as a single byte of U+FFFD, and the trimming helpers walk from either end
 * of the text with it. The other helpers count, cap, fold and escape characters for display.
 * printable chains these steps: it shows the path by its home, repairs the bytes, escapes
 * controls, then rewrites the characters that break or reorder a line. fnv1a64 hashes raw bytes
 * and can be chained through its seed.
 */
#include "sys/text.h"

#include <algorithm>

#include "sys/dir_anchor.h"
#include "sys/utf8.h"

namespace vyk {
namespace {

// A byte of the form 10xxxxxx never starts a character; char_count and cap_chars count every other
// byte as a character start.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the character starting at `i`; `len` receives its byte length. Bytes that do not form
// a character decode as themselves (never white space above 0x7F).
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: for 0xC3, 0xC3>>5 is 6, so n is 2. A stray continuation
    // byte, or a lead of 0xF8 or above, gives 0.
    size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    // An unknown lead, or a sequence cut off by the end of s, counts as one byte, so callers
    // always advance by at least one.
    if (n == 0 || i + n > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // A missing continuation byte also yields one byte, so the next call starts again at the
        // following byte.
        if (!is_continuation(b)) {
            len = 1;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    len = n;
    return c;
}

size_t leading_space_bytes(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t len = 0;
        if (!is_white_space(decode_at(s, i, len))) break;
        i += len;
    }
    return i;
}

size_t end_without_trailing_space(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        // Backs up over at most three continuation bytes to the lead of the last character. For
        // "a" then C2 A0, end 3 backs to start 1, which decodes U+00A0 of length 2; since 1+2 is 3
        // and it is white space, end becomes 1.
        size_t start = end - 1;
        while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
        size_t len = 0;
        const char32_t c = decode_at(s, start, len);
        // A decode that stops short of end means the tail is not one well-formed character, so
        // trimming stops there and never cuts a partial sequence.
        if (start + len != end || !is_white_space(c)) break;
        end = start;
    }
    return end;
}

}  // namespace

bool is_white_space(char32_t c) {
    // Takes code points only; a malformed byte arrives here as U+FFFD, which is not in the list.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string trim_white_space(std::string_view s) {
    // Leading space goes first so that the trailing scan sees only what remains; a string that is
    // all space ends up empty.
    s.remove_prefix(leading_space_bytes(s));
    return std::string(s.substr(0, end_without_trailing_space(s)));
}

std::string trim_white_space_end(std::string_view s) { return std::string(s.substr(0, end_without_trailing_space(s))); }

std::string_view first_line(std::string_view s) {
    const size_t nl = s.find('\n');
    // Without a newline the whole text comes back, even one that ends in a lone \r.
    if (nl == std::string_view::npos) return s;
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

size_t char_count(std::string_view s) {
    size_t n = 0;
    // Counts lead bytes, so every stray byte that is not a continuation byte counts as one
    // character.
    for (const char c : s)
        if (!is_continuation(static_cast<unsigned char>(c))) ++n;
    return n;
}

std::string cap_chars(std::string_view s, size_t max) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
        // Reached at the lead byte of character max+1, so a string of exactly max characters comes
        // back whole; with max 0, any non-empty s keeps only the ellipsis.
        if (chars == max) return std::string(s.substr(0, i)) + "\xE2\x80\xA6";
        ++chars;
    }
    return std::string(s);
}

std::string one_line(std::string_view s) {
    // Trimming first drops the breaks at both ends, so only inner breaks become separators.
    const std::string t = trim_white_space(s);
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\r' || t[i] == '\n') {
            // A \r\n pair makes one separator, but "\n\n" still gives two, "; ; ".
            if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
            out += "; ";
        } else {
            out += t[i];
        }
    }
    return out;
}

std::string escape_controls(std::string_view s) {
    constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // U+0080..U+009F in UTF-8: terminals take some of them (CSI) as commands too.
            const auto low = static_cast<unsigned char>(s[++i]);
            out += "\\u00";
            out += hex[low >> 4];
            out += hex[low & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string printable(std::string_view given) {
    // A path through the home's descriptor is shown as the home's own path.
    const std::string text = anchored_as_text(given);
    const std::string_view raw = text;
    // Names and paths are ASCII nearly always: nothing to repair and no character to look up.
    if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return escape_controls(raw);
    // Repair comes before escaping, so escape_controls sees only well-formed UTF-8 and finds C1
    // controls in their two-byte form.
    std::string escaped = escape_controls(to_valid_utf8(raw));
    // Only the lead bytes 0xD8 and 0xE2 can start a character this pass rewrites, so text without
    // them is finished.
    if (escaped.find_first_of("\xD8\xE2") == std::string::npos) return escaped;
    // Valid UTF-8 now, so 0xD8 and 0xE2 only ever lead a character: U+061C is D8 9C, U+200E and
    // U+200F are E2 80 8E..8F, U+2028..U+202E are E2 80 A8..AE, U+2066..U+2069 are E2 81 A6..A9.
    constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(escaped.size());
    for (size_t i = 0; i < escaped.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(escaped[i]);
        const auto b1 = i + 1 < escaped.size() ? static_cast<unsigned char>(escaped[i + 1]) : 0;
        const auto b2 = i + 2 < escaped.size() ? static_cast<unsigned char>(escaped[i + 2]) : 0;
        unsigned code = 0;
        // For E2 81 A6 below, (0x81&3)<<6 is 0x40 and 0xA6&0x3F is 0x26, giving 0x2066; for E2 80
        // AE the same sum gives 0x202E.
        if (b0 == 0xD8 && b1 == 0x9C) code = 0x061C;
        else if (b0 == 0xE2 && ((b1 == 0x80 && ((b2 >= 0xA8 && b2 <= 0xAE) || b2 == 0x8E || b2 == 0x8F)) ||
                                (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)))
            code = 0x2000 | (b1 & 0x03) << 6 | (b2 & 0x3F);
        if (code == 0) {
            out += escaped[i];
            continue;
        }
        out += "\\u";
        for (const int shift : {12, 8, 4, 0}) out += hex[(code >> shift) & 0xF];
        // Skips the rest of the rewritten character: one more byte for the two-byte U+061C, two
        // for the three-byte ones, plus the loop's own step.
        i += code == 0x061C ? 1 : 2;
    }
    return out;
}

uint64_t fnv1a64(std::string_view s, uint64_t seed) {
    // Starting from the hash of earlier bytes lets a caller hash text in pieces: fnv1a64(b,
    // fnv1a64(a)) equals the hash of a followed by b.
    uint64_t h = seed;
    for (unsigned char c : s) {
        h ^= c;
        // Unsigned multiplication by the FNV 64-bit prime wraps modulo 2^64, and the hash relies
        // on that wrap.
        h *= 0x100000001b3ULL;
    }
    return h;
}

}  // namespace vyk
