#pragma once
// Which poll holds a perch: the one process with the record lock (`sys/record_lock`) on the perch's
// "poll.lock", which every poll of the perch opens as it starts and holds from then on for its life
// (D13 in docs/delivery.md). The kernel names the holder, so neither a record that names another
// process (a registration's, a damaged one, a pid another home's poll was given) hides the poll,
// nor does a reused pid pass for it. A poll that has the file open without holding it yet (it found
// the perch held) is known by that open file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/record_lock.h"
#include "sys/result.h"

namespace vyk {

// "<perch>/poll.lock".
std::filesystem::path poll_lock_file(std::string_view id);
// The poll's own hold on perch `id`: its lock file opened for the poll's life (the perch directory
// made when missing), nothing taken yet. An error says why the directory cannot be made ("create
// …") or the file opened.
Result<RecordLock> open_poll_lock(std::string_view id);

// True when `argv` runs our `poll` subcommand (its second word) with `id` as the first positional
// argument, options and their values passed over.
bool argv_runs_poll_of(const std::vector<std::string>& argv, std::string_view id);
// `argv_runs_poll_of` of the command line of the live process `pid`.
bool runs_poll_of(int64_t pid, std::string_view id);

// The poll that holds perch `id`: the lock's holder, when it runs `poll` of `id`; nothing when
// none does. Never asked by the holder itself (see `record_lock_holder`).
std::optional<uint32_t> perch_poll_pid(std::string_view id);
// The pid the perch's record names when it is alive and runs `poll` of `id`: a record may name any
// process, so this alone says nothing of whose poll it is.
std::optional<uint32_t> recorded_poll_pid(std::string_view id);
// Whether `pid`, running `poll` of `id`, is a poll of this home's perch: it has the perch's lock
// file open (another home's poll of the same id has a file of its own).
bool polls_our_perch(uint32_t pid, std::string_view id);
// The polls of perch `id`: its holder, then the poll the record names when that is another poll
// of this perch (one that took the perch over while the holder runs, and holds it next).
std::vector<uint32_t> perch_polls(std::string_view id);

}  // namespace vyk
