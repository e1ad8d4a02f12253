#include "commands/dispatch.h"

#include "cli/help.h"
#include "commands/handlers.h"

namespace vyk {

int handle(const cmd::Live& c) {
    return std::visit([](const auto& live) { return handle(live); }, c.command);
}

int dispatch(const Cli& cli) {
    if (!cli.command) {
        // Only `vyk --` gets here: no subcommand, and the root does not run anything by itself.
        const CommandSpec& root = build_command_tree();
        return print_parse_error(ParseError{ParseErrorKind::missing_subcommand,
                                            "a subcommand is required but one was not provided",
                                            render_usage(root, root.name)});
    }
    return std::visit([](const auto& c) { return handle(c); }, *cli.command);
}

}  // namespace vyk
