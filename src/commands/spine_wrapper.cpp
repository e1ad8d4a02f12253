// `_spine-wrapper SPINE TOUCH`: the Spine of one live agent, started detached by `live boot-spine`.
// Everything after the start-up checks goes to its spine.log.

#include "commands/handlers.h"
#include "commands/supervisor_ids.h"
#include "perch/home_watch.h"
#include "wrapper/lifecycle.h"
#include "wrapper/spine.h"

namespace vyk {

int handle(const cmd::SpineWrapper& c) {
    Fd lock;
    int code = 0;
    const auto self = supervisor_start(cmd::SpineWrapper::name, "Spine", c.spine_id, c.touch_id, c.spine_id, "spine.lock",
                                       lock, code);
    if (!self) return code;
    SpineState spine(*self);
    spine.stop = wrapper_stop_flag();
    const HomeWatch watch([&spine](const FatalStop& refused) {
        spine.log(refused.what());
        stop_this_process();
    });
    const int ended = spine.run();
    return watch.refusal() ? 1 : ended;
}

}  // namespace vyk
