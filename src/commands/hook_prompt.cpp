// `hook-prompt`: the host's UserPromptSubmit hook, which shows the session's pending messages.

#include "commands/handlers.h"
#include "hooks/hook_input.h"
#include "hooks/message_hook.h"

namespace vyk {

int handle(const cmd::HookPrompt&) {
    return run_hook([] { return run_message_hook(MessageHookForm::user_prompt_submit); });
}

}  // namespace vyk
