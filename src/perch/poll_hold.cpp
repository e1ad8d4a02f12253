/*
 * Finds the polls of a perch from two sources: the kernel's record-lock holder of the perch's
 * poll.lock, and the pid named in the perch's record. Each is kept only when that process's
 * command line is `poll` of the id, tested by `argv_runs_poll_of`. `perch_polls` joins the two,
 * holder first, and adds the recorded pid only when it differs and has this home's lock file open.
 */
#include "perch/poll_hold.h"

#include "perch/paths.h"
#include "perch/record.h"
#include "sys/cmdline.h"
#include "sys/dirs.h"
#include "sys/proc.h"

namespace vyk {
namespace {

// The poll options that take the next word as their value (unless given as "--name=value").
bool takes_value(std::string_view word) {
    // Only these spaced forms consume the next word; "--timeout=30" is one word and is skipped
    // alone.
    return word == "--timeout" || word == "--session-id" || word == "--pulse-interval";
}

}  // namespace

std::filesystem::path poll_lock_file(std::string_view id) { return perch_dir(id) / "poll.lock"; }

Result<RecordLock> open_poll_lock(std::string_view id) {
    if (auto made = make_dirs(perch_dir(id)); !made) return fail("create " + made.error());
    return RecordLock::open(poll_lock_file(id));
}

bool argv_runs_poll_of(const std::vector<std::string>& argv, std::string_view id) {
    // argv[0] is the program itself; a bare "poll" with no further word never matches.
    if (argv.size() < 3 || argv[1] != "poll") return false;
    bool only_positionals = false;
    for (size_t i = 2; i < argv.size(); ++i) {
        const std::string& w = argv[i];
        if (!only_positionals && w == "--") {
            only_positionals = true;
        } else if (!only_positionals && w.size() > 1 && w[0] == '-') {
            if (takes_value(w)) ++i;
        } else {
            return w == id;
        }
    }
    return false;
}

bool runs_poll_of(int64_t pid, std::string_view id) {
    const auto argv = read_cmdline(pid);
    return argv && argv_runs_poll_of(*argv, id);
}

std::optional<uint32_t> perch_poll_pid(std::string_view id) {
    const auto pid = record_lock_holder(poll_lock_file(id));
    // Between the look and our use the holder may end and its pid go to another program.
    if (!pid || !runs_poll_of(*pid, id)) return std::nullopt;
    return static_cast<uint32_t>(*pid);
}

std::optional<uint32_t> recorded_poll_pid(std::string_view id) {
    const auto pid = get_pid_from_info(perch_dir(id));
    if (!pid || !is_process_alive(*pid) || !runs_poll_of(*pid, id)) return std::nullopt;
    return pid;
}

bool polls_our_perch(uint32_t pid, std::string_view id) { return process_has_open(pid, poll_lock_file(id)); }

std::vector<uint32_t> perch_polls(std::string_view id) {
    std::vector<uint32_t> out;
    const auto holder = perch_poll_pid(id);
    if (holder) out.push_back(*holder);
    if (const auto recorded = recorded_poll_pid(id); recorded && recorded != holder && polls_our_perch(*recorded, id))
        out.push_back(*recorded);
    return out;
}

}  // namespace vyk
