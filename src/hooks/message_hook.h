#pragma once
// The message hooks (`hook-check` before each tool call, `hook-prompt` on each user prompt): the
// messages pending in the spool of this session's perch, printed as one `vyk_messages` block.

#include <string>

namespace vyk {

// How the host takes the block: PreToolUse only as JSON context, UserPromptSubmit as plain text.
enum class MessageHookForm { pre_tool_use, user_prompt_submit };

// Reads the hook input and prints the pending messages of this session's perch, in id order, as
// many as make a block of at most `VYK_MESSAGES_CAP` bytes (one at least); the rows printed are
// marked delivered once the block is out, the rest wait for the next hook. Silent in a sub-agent
// (`agent_type`), under VYK_ECHO_COMMUNE, and without a perch or spool. Returns what is left for
// the guard to print: nothing, since this hook writes its own output.
std::string run_message_hook(MessageHookForm form);

}  // namespace vyk
