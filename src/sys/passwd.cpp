#include "sys/passwd.h"

#include <unistd.h>

#include <charconv>

#include "sys/fd.h"

namespace vyk {
namespace {

// Field `n` (0-based) of a ':'-separated line; none when the line has fewer.
std::optional<std::string_view> field(std::string_view line, int n) {
    for (int i = 0; i < n; ++i) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        line.remove_prefix(colon + 1);
    }
    return line.substr(0, line.find(':'));
}

std::optional<uint32_t> decimal_uid(std::string_view s) {
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::filesystem::path> home_from_passwd_text(std::string_view text, uint32_t uid) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
        const auto id = field(line, 2);
        const auto dir = field(line, 5);
        if (!id || !dir || decimal_uid(*id) != uid) continue;
        // The first entry of the uid is the user, as getpwuid's "files" source reads it.
        if (dir->empty()) return std::nullopt;
        return std::filesystem::path(std::string(*dir));
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> home_from_passwd_file(const std::filesystem::path& file, uint32_t uid) {
    const FileRead r = read_whole_file(file.c_str(), {.follow_links = true});  // the system's file
    if (r.error) return std::nullopt;
    return home_from_passwd_text(r.bytes, uid);
}

std::optional<std::filesystem::path> passwd_home() {
    return home_from_passwd_file("/etc/passwd", static_cast<uint32_t>(::geteuid()));
}

}  // namespace vyk
