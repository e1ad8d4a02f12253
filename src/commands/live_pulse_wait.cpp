// `live pulse-wait SECONDS`: one poll of this session's live agent that returns the first
// delivery, or the pulse trigger once SECONDS pass without one.

#include "commands/handlers.h"
#include "commands/live_self.h"
#include "commands/poll.h"
#include "commands/report.h"

namespace vyk {

int handle(const live_cmd::PulseWait& c) {
    const auto self = own_live_perch();
    if (!self) return report_failure(kNoLivePerch);
    cmd::Poll poll;
    poll.id = *self;
    poll.mode = "listen";
    poll.live = true;
    poll.timeout = 500;
    poll.pulse_interval = c.seconds;
    poll.once = true;
    return run_poll(poll);
}

}  // namespace vyk
