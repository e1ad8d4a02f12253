// `hook-idle`: the host's idle notification hook, which lets a live agent's psyche count the idle
// time toward its next echo commune.

#include "commands/handlers.h"
#include "hooks/hook_idle.h"
#include "hooks/hook_input.h"

namespace vyk {

int handle(const cmd::HookIdle&) { return run_hook([] { return run_idle_hook(); }); }

}  // namespace vyk
