// `cleanup-session [SESSION_ID]`: the host's SessionEnd hook, also run by hand; ends and removes
// or soft-stops the perches of a session. Exit 0, nothing on stdout.

#include <string>

#include "commands/handlers.h"
#include "hooks/cleanup.h"
#include "hooks/hook_input.h"

namespace vyk {

int handle(const cmd::CleanupSession& c) {
    return run_hook([&] {
        run_cleanup_hook(c.session_id);
        return std::string();
    });
}

}  // namespace vyk
