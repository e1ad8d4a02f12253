// `hook-check`: the host's PreToolUse hook, which shows the session's pending messages.

#include "commands/handlers.h"
#include "hooks/hook_input.h"
#include "hooks/message_hook.h"

namespace vyk {

int handle(const cmd::HookCheck&) {
    return run_hook([] { return run_message_hook(MessageHookForm::pre_tool_use); });
}

}  // namespace vyk
