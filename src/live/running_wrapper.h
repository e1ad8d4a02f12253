#pragma once
// Which psyche wrapper runs for a Self, and the files that tell it: the pid file, the wrapper's
// "wrapper.lock", the /proc scan, the psyche's start lock, the period a start gave its wrapper, and
// what a dead wrapper left.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyk {

// The wrapper pid file of Self `self_id`: ".psyche-wrapper-<id>.pid" in the vykery directory,
// holding the decimal pid of the process that runs the wrapper, without a newline.
std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id);

// The pid the pid file names (decimal digits, blanks around them allowed, not 0), else nothing.
std::optional<uint32_t> read_wrapper_pid_file(std::string_view self_id);
// "<psyche perch>/wrapper.lock", the flock a running wrapper of `self_id` holds for its whole life.
std::filesystem::path wrapper_lock_file(std::string_view self_id);

// True when `argv` runs `_psyche-wrapper` (its second word) for Self `self_id`.
bool argv_runs_psyche_wrapper_of(const std::vector<std::string>& argv, std::string_view self_id);
// True when the live process `pid` runs the wrapper of `self_id`.
bool runs_wrapper_of(int64_t pid, std::string_view self_id);
// True when `pid` has this home's "wrapper.lock" of `self_id` open: the file at its path, or one
// that was removed from the psyche directory, which a wrapper holds open for its life too (a lock
// file deleted by hand does not hide the wrapper that holds it).
bool has_our_wrapper_lock_open(uint32_t pid, std::string_view self_id);
// True when the live process `pid` runs the wrapper of `self_id` and has this home's
// "wrapper.lock" of `self_id` open (`has_our_wrapper_lock_open`; a wrapper opens it first thing,
// before it waits for it).
bool runs_our_wrapper_of(uint32_t pid, std::string_view self_id);
// The /proc scan: the smallest pid of a live process running `_psyche-wrapper <self_id>` that has
// this home's "wrapper.lock" of `self_id` open (the same id may run under another home).
std::optional<uint32_t> find_wrapper_process(std::string_view self_id);
// The smallest pid of another live process running `_psyche-wrapper <self_id>` that holds a
// "wrapper.lock" removed from this home's psyche directory: a wrapper that has the lock file at
// its path locked still runs beside it, so a wrapper's own lock step waits for it to end.
std::optional<uint32_t> find_wrapper_holding_removed_lock(std::string_view self_id);
// Which wrapper runs for `self_id`, the one answer for every caller: the pid file's pid when it
// names a live wrapper of `self_id` that has this home's lock file open (`runs_our_wrapper_of`,
// a removed one counting),
// else the /proc scan's, else 0 when only the held "wrapper.lock" shows one (its holder not visible
// here). Nothing when no wrapper runs; a stale pid, even one reused by another program or by
// another home's wrapper, counts as none.
std::optional<uint32_t> running_wrapper_pid(std::string_view self_id);

// How long a look that acts on a wrapper's end waits for a wrapper seen only by its held lock while
// its psyche's "ready" stands: as a rule one killed whose last threads are closing (its process
// leaves the scan once its first thread has exited, its lock once the last has). One that stays
// unseen (another pid namespace's) runs.
inline constexpr std::chrono::seconds UNSEEN_WRAPPER_END_WAIT{2};
// `running_wrapper_pid` for a start, a restart and the Spine's verdict on a death: a 0 while
// "ready" stands is waited on for up to UNSEEN_WRAPPER_END_WAIT first.
std::optional<uint32_t> settled_wrapper_pid(std::string_view self_id);

// How long a start waits for a stopped wrapper that is still ending, and reboot for the wrapper
// it stopped.
inline constexpr std::chrono::seconds WRAPPER_END_WAIT{10};
// Waits up to `timeout` for the wrapper of `self_id` to end; the pid of one still running, else nothing.
std::optional<uint32_t> wait_for_wrapper_end(std::string_view self_id, std::chrono::milliseconds timeout);

// "<psyche perch>/start.lock", held by every start, restart and stop of the psyche for the time
// they look and change; held by someone else, the psyche is starting or stopping, not dead.
std::filesystem::path psyche_start_lock_file(std::string_view self_id);
bool psyche_start_lock_held(std::string_view self_id);

// "wrapper.period" in the psyche perch: the pulse period the last start gave its wrapper, in
// decimal seconds, so a restart or reboot without a running wrapper keeps the user's `--period`.
std::filesystem::path wrapper_period_file(std::string_view self_id);
// Its value when it is a whole number above 0.
std::optional<uint64_t> read_wrapper_period(std::string_view self_id);

// What `end_dead_wrapper_leftovers` found and ended.
struct DeadWrapperLeftovers {
    uint32_t dead_pid = 0;        // the pid file's wrapper, 0 when there is no pid file
    std::vector<uint32_t> ended;  // the members of its session that were signalled
};
// Ends what a dead wrapper of `self_id` left: when the pid file names a pid that is no longer alive,
// every member of the session it led (SIGTERM, SIGKILL after `grace`; a live pid is another
// program and its session is left alone), then the psyche perch's poll (`end_perch_poll`). The
// caller holds the psyche's start lock and has found no wrapper running.
DeadWrapperLeftovers end_dead_wrapper_leftovers(std::string_view self_id, std::chrono::milliseconds grace);

}  // namespace vyk
