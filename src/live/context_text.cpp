#include "live/context_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/fd.h"
#include "common/utf8.h"

namespace vyk {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the (valid or not) UTF-8 sequence starting at `i`; returns its length, 0 when bad.
size_t decode_at(std::string_view s, size_t i, char32_t& out) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) return 0;
        c = (c << 6) | (cb & 0x3F);
    }
    out = c;
    return len;
}

// Length of a white-space character starting at `i`, 0 when there is none.
size_t ws_len_at(std::string_view s, size_t i) {
    char32_t c = 0;
    const size_t len = decode_at(s, i, c);
    return len != 0 && is_white_space(c) ? len : 0;
}

}  // namespace

std::string_view trim_ws_end(std::string_view s) {
    // White space is at most 3 bytes long; step back over whole characters only.
    for (;;) {
        size_t cut = 0;
        for (size_t len = 1; len <= 3 && len <= s.size(); ++len)
            if (ws_len_at(s, s.size() - len) == len) cut = len;
        if (cut == 0) return s;
        s.remove_suffix(cut);
    }
}

std::string_view trim_ws(std::string_view s) {
    s = trim_ws_end(s);
    size_t i = 0;
    while (i < s.size()) {
        const size_t len = ws_len_at(s, i);
        if (len == 0) break;
        i += len;
    }
    return s.substr(i);
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(std::string(std::strerror(errno)));
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::string(std::strerror(errno)));
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

}  // namespace vyk
