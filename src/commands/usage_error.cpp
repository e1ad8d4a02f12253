/*
 * Builds a parser-style usage error for a handler by walking the command tree down to the named
 * subcommand.
 */
#include "commands/usage_error.h"

#include <string>

#include <fmt/format.h>

#include "cli/help.h"
#include "cli/parser.h"
#include "cli/tree.h"

namespace vyk {

int invalid_value(std::initializer_list<std::string_view> path, std::string_view value, std::string_view argument,
                  std::string_view why) {
    const CommandSpec* command = &build_command_tree();
    std::string typed(command->name);
    for (std::string_view name : path) {
        // A name with no matching subcommand is skipped: the usage then shows the last command
        // found, and `typed` leaves that name out.
        if (const CommandSpec* sub = find_subcommand(*command, name)) {
            command = sub;
            typed.append(" ").append(name);
        }
    }
    return print_parse_error(ParseError{ParseErrorKind::invalid_value,
                                        fmt::format("invalid value '{}' for '{}': {}", value, argument, why),
                                        render_usage(*command, typed)});
}

}  // namespace vyk
