// `plugin-session-start`: the host's SessionStart hook.

#include "commands/handlers.h"
#include "hooks/hook_input.h"
#include "hooks/plugin_session_start.h"

namespace vyk {

int handle(const cmd::PluginSessionStart&) { return run_hook(plugin_session_start::run); }

}  // namespace vyk
