#pragma once
// The host's per-session environment file (CLAUDE_ENV_FILE), which the host's shell sources:
// lines `export NAME="value"`, each value quoted so that it can never run as code.

#include <optional>
#include <string>
#include <string_view>

namespace vyk {

// `value` for the inside of double quotes: "\", the double quote, "$" and the backtick get a
// backslash; nothing when it holds CR, LF or NUL or is not UTF-8 (no quoting keeps such a line one
// line). Ordinary ids and paths come out byte for byte.
std::optional<std::string> quote_env_value(std::string_view value);
// `export NAME="value"` and "\n", the value quoted; nothing when the value cannot be written.
std::optional<std::string> env_file_line(std::string_view name, std::string_view value);
// Appends `text` to the file CLAUDE_ENV_FILE names (set and not empty), creating it when missing;
// every failure is passed over.
void append_to_env_file(std::string_view text);

}  // namespace vyk
