// `hook-subagent-start`: the host's SubagentStart hook; takes its input and prints nothing.

#include <string>

#include "commands/handlers.h"
#include "hooks/hook_input.h"

namespace vyk {

int handle(const cmd::HookSubagentStart&) {
    return run_hook([] {
        (void)read_hook_input();
        return std::string();
    });
}

}  // namespace vyk
