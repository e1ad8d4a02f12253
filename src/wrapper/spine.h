#pragma once
// The Spine: the supervisor of one live agent's psyche wrapper. It keeps its Touch running, reads
// the dead-psyche markers the Touch sends to its inbox, checks each death itself, and restarts the
// wrapper within a budget (3 restarts per 600 s), taking the dead wrapper's host session over
// where it can. Its own log is "spine.log" in its perch.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/boot_spine.h"

namespace vyk {

// The supervisors' pace; tests shorten it.
struct SupervisorTiming {
    std::chrono::milliseconds touch_scan{2000};
    std::chrono::milliseconds repoll_gap{2000};
    std::chrono::milliseconds spine_pass{1000};   // the longest listener wait
    std::chrono::milliseconds touch_check{5000};  // the Spine's look at its Touch
    std::chrono::milliseconds leftover_grace{3000};  // SIGTERM to SIGKILL
    RestartDelays restart_delays = DEFAULT_RESTART_DELAYS;

    static SupervisorTiming for_tests();
};

struct SpineState {
    std::string self_id;
    std::string spine_id;
    std::string touch_id;
    std::string psyche_id;
    std::filesystem::path log_path;
    std::filesystem::path exe;  // run for the Touch and restarted wrappers (through `runnable_exe`)
    SupervisorTiming timing;
    bool keep_touch = true;  // tests play the Touch themselves
    const volatile std::sig_atomic_t* stop = nullptr;

    // The Touch we started.
    uint32_t touch_pid = 0;
    std::vector<int64_t> touch_restarts;
    std::optional<std::chrono::steady_clock::time_point> touch_due;  // a pending Touch restart
    std::chrono::steady_clock::time_point next_touch_check;

    // The psyche's restart record and a pending restart.
    RestartRecord record;
    struct Pending {
        std::chrono::steady_clock::time_point due;
        uint32_t try_number = 0;
        bool waits_for_self = false;
        bool busy = false;  // the start lock was held at the last try
    };
    std::optional<Pending> pending;
    std::string last_failure;  // why the last restart failed, for the give-up message

    explicit SpineState(std::string self);

    // Registers the perch, starts the Touch and passes until a stop; then ends the Touch and
    // clears its markers. Returns the exit status (0, or 1 when the perch cannot be registered).
    int run();
    void log(std::string_view message) const;
    bool stopping() const { return stop != nullptr && *stop != 0; }

    // A dead-psyche marker for our psyche arrived (or a failed restart asks again).
    void on_marker();
    // Runs the pending restart when it is due.
    void restart_if_due(bool self_check);
    // The Touch's health, every `touch_check`; false when the Spine must end.
    bool keep_touch_running();
    // Ends a Touch of ours left from an earlier Spine, then starts ours.
    void start_touch();
    // The message line a poll would print, judged.
    void handle_delivery(std::string_view from, std::string_view body);

private:
    void give_up();
    void reset_record_for(uint32_t generation);
    void save_record();  // pruned, then written
    bool touch_ready_gone() const;  // the Touch we started no longer has its "ready"
};

}  // namespace vyk
