#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "commands/dispatch.h"
#include "sys/fatal.h"
#include "sys/output.h"

int main(int argc, char** argv) {
    // A write to a closed pipe or socket is an error to handle, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const std::vector<std::string> args(argv, argv + argc);
        auto cli = vyk::parse_arguments(args);
        if (!cli) return vyk::finish_stdout(vyk::print_parse_error(cli.error()));
        return vyk::finish_stdout(vyk::dispatch(*cli));
    } catch (const vyk::FatalStop& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
