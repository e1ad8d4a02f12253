// `live boot-spine ID`: starts the Spine supervisor of agent ID (which starts its Touch) unless
// one runs, and reports both.

#include <cstdio>

#include "commands/handlers.h"
#include "commands/live_self.h"
#include "commands/report.h"
#include "live/boot_spine.h"

namespace vyk {

int handle(const live_cmd::BootSpine& c) {
    if (!self_id_valid(c.id)) return 1;
    const auto out = boot_spine(c.id);
    if (!out) return report_failure(out.error());
    const std::string spine = spine_id_of(c.id);
    if (out->already_running) {
        std::printf("%s: already running (pid %u)\n", spine.c_str(), out->spine_pid);
        return 0;
    }
    const std::string touch = touch_id_of(c.id);
    std::printf("Started Spine %s (pid %u) and Touch %s (pid %u), watching %s-psyche\n", spine.c_str(), out->spine_pid,
                touch.c_str(), out->touch_pid.value_or(0), c.id.c_str());
    if (!out->touch_pid)
        std::fprintf(stderr, "WARNING: Touch %s not running yet; the Spine retries it\n", touch.c_str());
    return 0;
}

}  // namespace vyk
