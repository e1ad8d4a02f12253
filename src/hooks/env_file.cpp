#include "hooks/env_file.h"

#include <fcntl.h>

#include "sys/env.h"
#include "sys/fd.h"
#include "sys/utf8.h"

namespace vyk {

std::optional<std::string> quote_env_value(std::string_view value) {
    if (!is_valid_utf8(value) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return std::nullopt;
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out;
}

std::optional<std::string> env_file_line(std::string_view name, std::string_view value) {
    auto quoted = quote_env_value(value);
    if (!quoted) return std::nullopt;
    std::string line = "export ";
    line += name;
    line += "=\"";
    line += *quoted;
    line += "\"\n";
    return line;
}

void append_to_env_file(std::string_view text) {
    const auto path = env_nonempty("CLAUDE_ENV_FILE");
    if (!path || text.empty()) return;
    auto fd = open_fd(*path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (!fd) return;
    (void)write_all(fd->get(), text);
}

}  // namespace vyk
