// `_spine-wrapper SPINE TOUCH`: the Spine of one live agent, started detached by `live boot-spine`.
// Everything after the start-up checks goes to its spine.log.

#include "commands/handlers.h"
#include "commands/supervisor_ids.h"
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
    return spine.run();
}

}  // namespace vyk
