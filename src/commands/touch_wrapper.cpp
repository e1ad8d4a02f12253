// `_touch-wrapper SPINE TOUCH`: the Touch of one live agent, started detached by its Spine. It
// writes to the Spine's spine.log.

#include <cstdio>

#include "commands/handlers.h"
#include "commands/supervisor_ids.h"
#include "live/boot_spine.h"
#include "wrapper/lifecycle.h"
#include "wrapper/touch.h"

namespace vyk {

int handle(const cmd::TouchWrapper& c) {
    const auto self = supervisor_self_checked(c.spine_id, c.touch_id);
    if (!self) return 2;
    install_stop_signals();
    leave_session_environment();
    auto lock = acquire_perch_lock(c.touch_id, "touch.lock", kSupervisorLockWait);
    if (!lock) {
        if (lock.error().held) std::fprintf(stderr, "_touch-wrapper: another Touch runs for %s\n", c.touch_id.c_str());
        else std::fprintf(stderr, "_touch-wrapper: %s\n", lock.error().text.c_str());
        return 1;
    }
    const auto spine_pid = running_spine_pid(*self);
    if (!spine_pid) {
        std::fprintf(stderr, "_touch-wrapper: no Spine runs for %s\n", c.spine_id.c_str());
        return 1;
    }
    TouchState touch(*self);
    touch.stop = wrapper_stop_flag();
    touch.spine_pid = *spine_pid;
    touch.run();
    return 0;
}

}  // namespace vyk
