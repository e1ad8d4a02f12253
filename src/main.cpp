#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "commands/dispatch.h"
#include "sys/fatal.h"
#include "sys/output.h"

int main(int argc, char** argv) {
    // A write to a closed pipe or socket is an error to handle, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    bool hook = false;
    try {
        const std::vector<std::string> args(argv, argv + argc);
        auto cli = vyk::parse_arguments(args);
        if (!cli) return vyk::finish_stdout(vyk::print_parse_error(cli.error()));
        hook = vyk::is_hook(*cli);
        return vyk::finish_stdout(vyk::dispatch(*cli));
    } catch (const vyk::FatalStop& e) {
        return vyk::end_on_uncaught(hook, e.what());
    } catch (const std::exception& e) {
        // The last guard: an exception that got this far ends the run with one line, never an abort.
        return vyk::end_on_uncaught(hook, std::string("vyk: ") + e.what());
    } catch (...) {
        return vyk::end_on_uncaught(hook, "vyk: the command ended on an unexpected error");
    }
}
