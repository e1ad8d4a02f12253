#include "commands/dispatch.h"

#include <cstdio>
#include <string>
#include <type_traits>

#include "cli/help.h"
#include "commands/handlers.h"
#include "sys/text.h"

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

bool is_hook(const Cli& cli) {
    if (!cli.command) return false;
    return std::visit(
        [](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            return std::is_same_v<C, cmd::PluginSessionStart> || std::is_same_v<C, cmd::SessionResume> ||
                   std::is_same_v<C, cmd::HookCheck> || std::is_same_v<C, cmd::HookIdle> ||
                   std::is_same_v<C, cmd::HookPrompt> || std::is_same_v<C, cmd::HookSubagentStart> ||
                   std::is_same_v<C, cmd::HookSubagentStop> || std::is_same_v<C, cmd::CleanupSession>;
        },
        *cli.command);
}

int end_on_uncaught(bool hook, std::string_view what) {
    if (hook) return 0;
    // One line, and none of its bytes (a name another user chose, in a refusal) moves the terminal.
    const std::string line = printable(what);
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
}

}  // namespace vyk
