#pragma once
// Help and usage texts, generated from the command tree.

#include <string>
#include <string_view>

#include "cli/tree.h"

namespace vyk {

// "Usage: vyk send [OPTIONS] <TARGET> [FROM]"; `path` is the command as typed from the root
// ("vyk live start"), without a line feed.
std::string render_usage(const CommandSpec& command, std::string_view path);

// The help of `command`: about, usage, the listed subcommands, positionals and options, each
// declared default as "[default: X]". Ends with a line feed.
std::string render_help(const CommandSpec& command, std::string_view path);

// "--timeout <TIMEOUT>", "<ID>", "[MODE]", "[MESSAGE]..." as usage texts and errors name them.
std::string display_name(const ArgSpec& arg);

}  // namespace vyk
