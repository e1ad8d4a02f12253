// `_spine-wrapper SPINE TOUCH`: the Spine of one live agent, started detached by `live boot-spine`.
// Everything after the start-up checks goes to its spine.log.

#include <cstdio>

#include "commands/handlers.h"
#include "commands/supervisor_ids.h"
#include "wrapper/lifecycle.h"
#include "wrapper/spine.h"

namespace vyk {

int handle(const cmd::SpineWrapper& c) {
    const auto self = supervisor_self_checked(c.spine_id, c.touch_id);
    if (!self) return 2;
    install_stop_signals();
    leave_session_environment();
    auto lock = acquire_perch_lock(c.spine_id, "spine.lock", kSupervisorLockWait);
    if (!lock) {
        if (lock.error().held) std::fprintf(stderr, "_spine-wrapper: another Spine runs for %s\n", c.spine_id.c_str());
        else std::fprintf(stderr, "_spine-wrapper: %s\n", lock.error().text.c_str());
        return 1;
    }
    SpineState spine(*self);
    spine.stop = wrapper_stop_flag();
    return spine.run();
}

}  // namespace vyk
