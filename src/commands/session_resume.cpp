// `session-resume`: the blocks of the perches attached to this host process.

#include "commands/handlers.h"
#include "hooks/hook_input.h"
#include "hooks/resume.h"

namespace vyk {

int handle(const cmd::SessionResume&) { return run_hook(resume::run); }

}  // namespace vyk
