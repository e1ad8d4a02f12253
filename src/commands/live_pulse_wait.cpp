// `live pulse-wait SECONDS`: one poll of this session's live agent that returns the first
// delivery, or the pulse trigger once SECONDS pass without one.

#include <fmt/format.h>

#include "commands/handlers.h"
#include "commands/live_self.h"
#include "commands/poll.h"
#include "commands/report.h"
#include "perch/stop.h"

namespace vyk {

int handle(const live_cmd::PulseWait& c) {
    const auto self = own_live_perch();
    if (!self) return report_failure(kNoLivePerch);
    // A poll of ours would take the record and the registry row from the one that listens now,
    // and a signoff could no longer end that one.
    if (const auto listening = perch_poll_pid(*self))
        return report_failure(fmt::format("POLL_RUNNING:{} (poll pid {} listens for it)", *self, *listening));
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
