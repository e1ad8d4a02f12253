/*
 * Validates, repairs, decodes and encodes UTF-8, built on one byte-level step, sequence_length,
 * which measures a well-formed sequence or the bad prefix to replace. is_valid_utf8 and
 * to_valid_utf8 walk a string with it; decode_utf8 relies on an earlier walk having passed and
 * checks no bytes itself.
 */
#include "sys/utf8.h"

namespace vyk {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 when it is ill-formed.
// On 0, `bad` receives the length of the maximal ill-formed subpart to replace.
size_t sequence_length(std::string_view s, size_t i, size_t& bad) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    // Every failure counts one bad byte unless a continuation check below reports more.
    bad = 1;
    if (c < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // The first continuation byte is narrowed: after E0 it must be A0..BF (no overlongs),
        // after ED 80..9F (no surrogates), after F0 90..BF, after F4 80..8F (nothing past
        // U+10FFFF).
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        // A sequence cut short by the end of the string is one bad subpart: E2 82 at the very end
        // gives bad = 2.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const unsigned char d = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) {
            // bad = k keeps the good prefix as one subpart and leaves the offending byte for the
            // next step: E2 41 gives bad = 1, then 41 reads as "A".
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0, bad = 0; i < s.size();) {
        const size_t n = sequence_length(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::string> utf8_file_name(const std::filesystem::path& p) {
    std::string name = p.filename().string();
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::string to_valid_utf8(std::string_view s) {
    // Well-formed input is copied as it is, without the byte walk below.
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (size_t i = 0, bad = 0; i < s.size();) {
        const size_t n = sequence_length(s, i, bad);
        if (n == 0) {
            // One U+FFFD per maximal bad subpart: the bytes E2 82 41 become EF BF BD followed by
            // "A".
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

char32_t decode_utf8(std::string_view valid, size_t& i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(valid[k]); };
    const unsigned char c = b(i);
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The lead byte keeps only its payload bits: for a 3-byte sequence 0x7F >> 3 = 0x0F keeps
    // four.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    // The bound on i + k only stops reads past the end of `valid`; continuation bytes are not
    // checked.
    for (size_t k = 1; k < len && i + k < valid.size(); ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    i += len;
    return cp;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace vyk
