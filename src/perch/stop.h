#pragma once
// Stopping a perch: soft stop, end of its poll (`perch/poll_hold`), removal of its registry row.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "perch/poll_hold.h"

namespace vyk {

// Kills (SIGKILL) the polls of the perch (`perch_polls`) that pass the pid guard. Returns whether
// one was signalled.
bool end_perch_poll(std::string_view id);

// How long a poll has after its SIGTERM to end on its own, spooling the frame it holds and those
// queued for it and settling its rows (the listener's teardown and the last settle, whose bounds
// `messaging/delivery_clocks.h` holds to this grace), before SIGKILL.
inline constexpr std::chrono::seconds kPollStopGrace{10};
// How long a poll given SIGKILL has to be gone, its claims void and its port closed.
inline constexpr std::chrono::seconds kPollKilledWait{1};
// What became of a poll a stop asked to end: `lives_on` when it could not be signalled or
// outlived its SIGKILL.
struct StoppedPoll {
    uint32_t pid = 0;
    bool lives_on = false;
};
// Ends the poll `pid` gently (`end_gently`, `kPollStopGrace`) and returns when it is gone, or
// `kPollKilledWait` after its SIGKILL.
StoppedPoll stop_poll(uint32_t pid);
// `stop_poll` of each poll of the perch (`perch_polls`), one after the other; this process and
// `spared` are left alone.
std::vector<StoppedPoll> stop_perch_polls(std::string_view id, std::optional<uint32_t> spared = std::nullopt);

// What a stop did: nothing to stop (the perch has neither a directory nor a registry row), the
// perch stopped, or stopped but with a poll that could not be ended (`poll`).
struct PerchStop {
    bool found = false;
    std::optional<uint32_t> poll_lives_on;
};
// Clears the perch's markers (`clear_perch_markers`), ends its polls (`stop_perch_polls`) and
// removes its registry row; a psyche perch's under its start lock (waited for up to 5 s). The
// record and spool stay. Says "Stopped <id>" on stdout, or, for a poll that lives on, "stop: the
// poll of <id> (pid N) could not be ended" on stderr.
PerchStop stop_perch(const std::string& id);

}  // namespace vyk
