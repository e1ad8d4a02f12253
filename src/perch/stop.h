#pragma once
// Stopping a perch: soft stop, end of its recorded poll process, removal of its registry row.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyk {

// True when `argv` runs our `poll` subcommand (its second word) with `id` as the first positional
// argument, options and their values passed over.
bool argv_runs_poll_of(const std::vector<std::string>& argv, std::string_view id);
// `argv_runs_poll_of` of the command line of the live process `pid`.
bool runs_poll_of(int64_t pid, std::string_view id);

// The pid recorded in the perch's record when it is alive and runs `poll` of `id`: a recorded pid
// may since belong to another program, and "BUSY" names no process.
std::optional<uint32_t> recorded_poll_pid(std::string_view id);
// Kills (SIGKILL) `recorded_poll_pid` when there is one and it passes the pid guard. Returns
// whether it was signalled.
bool end_recorded_poll(std::string_view id);

// How long a recorded poll has after its SIGTERM to end on its own, spooling the frame it holds
// and those queued for it (the listener's teardown, whose bounds `messaging/delivery_clocks.h` holds
// to this grace), before SIGKILL.
inline constexpr std::chrono::seconds kPollStopGrace{5};
// How long a poll given SIGKILL has to be gone, its claims void and its port closed.
inline constexpr std::chrono::seconds kPollKilledWait{1};
// What became of the recorded poll a stop asked to end: `pid` 0 when none was alive (or it was
// spared), else `lives_on` when it could not be signalled or outlived its SIGKILL.
struct StoppedPoll {
    uint32_t pid = 0;
    bool lives_on = false;
};
// Ends `recorded_poll_pid` gently (`end_gently`, `kPollStopGrace`) and returns when it is gone,
// or `kPollKilledWait` after its SIGKILL. This process and `spared` are left alone.
StoppedPoll stop_recorded_poll(std::string_view id, std::optional<uint32_t> spared = std::nullopt);

// Clears the perch's markers (`clear_perch_markers`), ends its recorded poll
// (`stop_recorded_poll`) and removes its registry row; a psyche perch's under its start lock
// (waited for up to 5 s). The record and spool stay. False when the perch has neither a directory
// nor a registry row: there is nothing to stop.
bool stop_perch(const std::string& id);

}  // namespace vyk
