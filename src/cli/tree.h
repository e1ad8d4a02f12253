#pragma once
// The command tree as data: one static table of every command and argument. The parser, the help
// printer and the decoder all read it; adding a subcommand is adding a row.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vyk {

enum class ArgKind {
    positional,  // one word
    trailing,    // the last positional: once it has a word, every later word is its
    flag,        // --name, no value
    option,      // --name VALUE or --name=VALUE
};

enum class ValueType { text, u64, u32, path, boolean, list };

struct ArgSpec {
    std::string_view id;  // the field name; value name and long name derive from it
    ArgKind kind = ArgKind::positional;
    ValueType type = ValueType::text;
    bool required = false;
    std::string_view help = {};
    std::string_view default_value = {};   // declared as text and converted like a given word
    char short_name = 0;
    std::string_view conflicts_with = {};  // id of an argument that may not stand with this one

    bool is_positional() const { return kind == ArgKind::positional || kind == ArgKind::trailing; }
};

struct CommandSpec {
    std::string_view name;
    std::string_view about;
    bool hidden = false;
    std::string_view alias = {};  // parses as `name`, never listed
    std::span<const ArgSpec> args = {};
    const CommandSpec* subcommand_table = nullptr;
    std::size_t subcommand_count = 0;
    bool subcommand_required = false;
    bool help_when_empty = false;  // nothing after the name is a help request
    std::string_view version = {}; // set on the root only: it alone answers -V/--version

    std::span<const CommandSpec> subcommands() const;
    bool has_subcommands() const { return subcommand_count != 0; }
};

// The root command `vyk` with its whole tree, `live` included. Constant data: no start-up work.
const CommandSpec& build_command_tree();

// The parser's own `help` entry, offered by every command that has subcommands.
const CommandSpec& help_command();

// The subcommand of `parent` called `name` (its name or its alias), `help` included; or null.
const CommandSpec* find_subcommand(const CommandSpec& parent, std::string_view name);

// "TIMEOUT" for `timeout`.
std::string value_name(const ArgSpec& arg);
// "--session-id" for `session_id`.
std::string long_name(const ArgSpec& arg);

}  // namespace vyk
