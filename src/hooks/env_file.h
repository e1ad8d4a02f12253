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
// The value in `rest`, the text after a line's opening double quote, as the shell reads it: up to
// the first double quote without a backslash before it, each backslash before a backslash, a
// double quote, "$" or a backtick dropped; nothing when no closing quote follows.
std::optional<std::string> unquote_env_value(std::string_view rest);
// Appends `text` to the file CLAUDE_ENV_FILE names (set and not empty), creating it when missing;
// every failure is passed over.
void append_to_env_file(std::string_view text);
// The text of the file CLAUDE_ENV_FILE names (set and not empty); nothing when it cannot be read.
std::optional<std::string> read_env_file();
// Replaces that file with `text` through a sibling and a rename, its mode kept, unless it holds
// exactly `text` already: a reader never sees it cut, and an unchanged file is not touched.
// Every failure is passed over.
void replace_env_file(std::string_view text);

}  // namespace vyk
