#pragma once
// The message hooks (`hook-check` before each tool call, `hook-prompt` on each user prompt): the
// messages pending in the spool of this session's perch, printed as one `vyk_messages` block.

#include <cstddef>
#include <string>

namespace vyk {

struct HookInput;

// How the host takes the block: PreToolUse only as JSON context, UserPromptSubmit as plain text.
enum class MessageHookForm { pre_tool_use, user_prompt_submit };

// The most a UserPromptSubmit hook prints: the host shows more only as a file it names.
inline constexpr size_t PROMPT_HOOK_STDOUT_CAP = 10000;

// Reads the hook input and prints the pending messages of this session's perch, in id order, as
// many whole ones as make a block of at most `VYK_MESSAGES_CAP` bytes, reading rows only until
// the block is full; the rows printed are marked delivered once the block is out, the rest wait
// for the next hook. A message too long for any block stays pending for `poll` and a notice
// stands in its place. Silent in a sub-agent
// (`agent_type`), under VYK_ECHO_COMMUNE, and without a perch or spool. On a prompt of the user's
// own session (none of the variables that mark a wrapper's, the echo commune's or a team's) the
// version prompt runs first for the perch, and the primer, once per home, comes before the block
// ("\n\n" between), the block then fitting in what is left of `PROMPT_HOOK_STDOUT_CAP`. Returns
// what is left for the guard to print.
std::string run_message_hook(MessageHookForm form);

// SessionStart's look at the spool of the perch the message hooks serve for `input`: the marker
// is written when rows are pending, deferred ones too, so that none waits unseen because the
// marker went (a soft stop, an older version, a claim undone by a power loss).
void mark_pending_messages(const HookInput& input);

}  // namespace vyk
