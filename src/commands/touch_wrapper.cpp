// `_touch-wrapper SPINE TOUCH`: the Touch of one live agent, started detached by its Spine. It
// writes to the Spine's spine.log.

#include <cstdio>

#include "commands/handlers.h"
#include "commands/supervisor_ids.h"
#include "live/boot_spine.h"
#include "perch/home_watch.h"
#include "wrapper/lifecycle.h"
#include "wrapper/touch.h"

namespace vyk {

int handle(const cmd::TouchWrapper& c) {
    Fd lock;
    int code = 0;
    const auto self = supervisor_start(cmd::TouchWrapper::name, "Touch", c.spine_id, c.touch_id, c.touch_id, "touch.lock",
                                       lock, code);
    if (!self) return code;
    const auto spine_pid = running_spine_pid(*self);
    if (!spine_pid) {
        lock = Fd();  // let go first: the Touch a new Spine starts may be waiting for it
        std::fprintf(stderr, "_touch-wrapper: no Spine runs for %s\n", c.spine_id.c_str());
        return 1;
    }
    TouchState touch(*self);
    touch.stop = wrapper_stop_flag();
    touch.spine_pid = *spine_pid;
    const HomeWatch watch([&touch](const FatalStop& refused) {
        touch.log(refused.what());
        stop_this_process();
    });
    touch.run();
    return watch.refusal() ? 1 : 0;
}

}  // namespace vyk
