#pragma once
// An agent's saved context, "live_context.md" in its worktree: the head front matter (the stamp of
// the last save), the body, amendment and pending sections, and perhaps a trailing pulse log.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "live/deps_shim.h"

namespace vyk {

// Returns the agent's "live_context.md" path for `id`; creates nothing, validates nothing.
std::filesystem::path ctx_md_path(std::string_view id);

// Returns the stamp of the head front matter of the file at `path`, none when the file is missing,
// unreadable, not UTF-8, or its head block is not well-formed front matter.
std::optional<Stamp> parse_yaml_frontmatter(const std::filesystem::path& path);
// The same for a text already read.
std::optional<Stamp> parse_yaml_frontmatter_text(std::string_view text);

// Returns `raw` unquoted when it is wrapped in double quotes ("\\" gives "\", "\"" gives a double
// quote, taken from the left); otherwise `raw` unchanged.
std::string unescape_frontmatter_value(std::string_view raw);

// Returns the text after a fenced head block of at most 10 lines, or `text` itself when there is
// none. A view into `text`.
std::string_view strip_frontmatter(std::string_view text);

// Returns `text` cut before its first line beginning "## Pulse Log (gen", trailing white space
// removed and one "\n" added; `text` unchanged when there is no such line.
std::string strip_pulse_log(std::string_view text);

}  // namespace vyk
