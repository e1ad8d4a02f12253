#pragma once
// The Touch: the health check of one live agent's psyche wrapper. Every scan it reads the
// psyche's "ready" marker and the wrapper pid file; a wrapper that is gone while "ready" remains
// is suspected, looked for once more after the re-poll gap, and then reported to its Spine as
// "PSYCHE_DEAD: <S>-psyche", once per death. While the psyche's start lock is held it is starting
// (or stopping), not dead: a start writes "ready" before its wrapper's pid file. It writes to the Spine's log, lines "touch: …".

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wrapper/spine.h"

namespace vyk {

// One scan's view of the psyche.
struct TouchObservation {
    bool ready = false;     // the psyche's "ready" marker exists
    uint32_t key = 0;       // the pid in the pid file, 0 when missing or unreadable
    bool running = false;   // the pid file's wrapper, or the cached one, runs `_psyche-wrapper S`
    uint32_t running_pid = 0;
    bool starting = false;  // none runs, and a start or stop holds the psyche's start lock
};

// What the Touch remembers between scans.
struct TouchMemory {
    struct Suspicion {
        uint32_t key = 0;
        std::chrono::steady_clock::time_point since;
    };
    std::optional<Suspicion> suspicion;
    std::optional<uint32_t> reported;  // the key whose death was reported
    std::optional<uint32_t> cached;    // a wrapper found by the /proc scan while the pid file is stale
    bool saw_ready = false;            // on the last scan
    bool saw_running = false;
};

enum class TouchVerdict {
    quiet,     // nothing to say or do
    stopped,   // "ready" went away since the last scan: log it
    running,   // the wrapper runs and did not on the last scan: log it
    suspect,   // first sight of a dead key: log the suspicion
    wait,      // a suspicion younger than the re-poll gap
    confirm,   // a suspicion at least the gap old: scan /proc once, then report
};

// Decides one scan and updates `memory` (the caller caches a pid the /proc scan finds and sets
// `reported` once a report went out). Pure.
TouchVerdict touch_verdict(TouchMemory& memory, const TouchObservation& seen,
                           std::chrono::steady_clock::time_point now, std::chrono::milliseconds gap);

struct TouchState {
    std::string self_id;
    std::string spine_id;
    std::string touch_id;
    std::string psyche_id;
    std::filesystem::path log_path;  // the Spine's log
    SupervisorTiming timing;
    const volatile std::sig_atomic_t* stop = nullptr;
    uint32_t spine_pid = 0;  // the Spine we report to
    TouchMemory memory;
    uint32_t spine_misses = 0;  // scans in a row that did not find our Spine

    explicit TouchState(std::string self);

    // Registers the Touch perch, then scans until its "ready" goes, a stop signal comes or its
    // Spine is gone; clears its markers at the end.
    void run();
    // One scan; false when the Touch must end.
    bool scan();
    TouchObservation observe() const;
    void log(std::string_view message) const;
    bool stopping() const { return stop != nullptr && *stop != 0; }
};

}  // namespace vyk
