/*
 * Writes, reads and replaces the host's per-session environment file named by CLAUDE_ENV_FILE.
 * quote_env_value escapes the four bytes the shell still treats specially inside double quotes,
 * env_file_line wraps the result in an export line, and unquote_env_value undoes that escaping
 * when a line is read back. Appends open only a regular file, and replace_env_file compares before
 * writing atomically, so an unchanged file is never rewritten.
 */
#include "hooks/env_file.h"

#include <fcntl.h>

#include "sys/atomic_file.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/utf8.h"

namespace vyk {
namespace {

// The environment file grows by three lines a start: far below this. The host's file: a link
// there is its own to make.
constexpr ReadRules kEnvFileRead{.limit = 1u << 20, .follow_links = true};

}  // namespace

std::optional<std::string> quote_env_value(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set; a CR or LF would end the export line early
    // and leave the rest standing as a line of its own.
    if (!is_valid_utf8(value) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return std::nullopt;
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // For example a$b comes out as a\$b, and a plain path is copied unchanged.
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

std::optional<std::string> unquote_env_value(std::string_view rest) {
    std::string out;
    for (size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '"') return out;
        // A backslash before any other byte, or as the last byte, stays as itself: rest x\$y"z
        // gives x$y, rest a\qb" gives a\qb.
        if (c == '\\' && i + 1 < rest.size()) {
            const char next = rest[i + 1];
            if (next == '\\' || next == '"' || next == '$' || next == '`') {
                out += next;
                ++i;
                continue;
            }
        }
        out += c;
    }
    // The end of `rest` came before any unescaped double quote.
    return std::nullopt;
}

void append_to_env_file(std::string_view text) {
    const auto path = env_nonempty("CLAUDE_ENV_FILE");
    if (!path || text.empty()) return;
    // The host's file, or whatever was put in its place: a FIFO must not hold the hook.
    auto fd = open_regular(*path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (!fd) return;
    (void)write_all(fd->get(), text);
}

std::optional<std::string> read_env_file() {
    const auto path = env_nonempty("CLAUDE_ENV_FILE");
    if (!path) return std::nullopt;
    auto text = read_utf8_file(*path, kEnvFileRead);
    if (!text) return std::nullopt;
    return std::move(*text);
}

void replace_env_file(std::string_view text) {
    const auto path = env_nonempty("CLAUDE_ENV_FILE");
    if (!path) return;
    const FileRead now = read_whole_file(path->c_str(), kEnvFileRead);
    // Only a successful read that matches skips the write; a failed read still writes.
    if (!now.error && now.bytes == text) return;
    (void)atomic_write_string_keep_mode(*path, text);
}

}  // namespace vyk
