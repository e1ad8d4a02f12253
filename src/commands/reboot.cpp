// `reboot [ID]`: stops the agent's psyche, waits for its wrapper to end and starts it again as a
// revive; without an id, this session's live agent.

#include "commands/handlers.h"
#include "commands/live_self.h"
#include "commands/live_start.h"
#include "live/psyche_control.h"

namespace vyk {

int handle(const cmd::Reboot& c) {
    const auto id = self_id_or_own(c.id);
    if (!id) return 1;
    return print_start(*id, reboot_live_agent(*id));
}

}  // namespace vyk
