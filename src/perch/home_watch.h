#pragma once
// A long-lived process's watch over its home (the poll, the wrapper, the supervisors). The process
// reaches its home through the directory it judged, whatever happens to the path later; but once
// that path no longer holds (another user may now change a folder of it, or it leads elsewhere),
// every new command refuses the home, senders among them, and a process that served on would
// serve a home nobody else can use. So the watch looks at the home afresh every
// `kHomeRecheckEvery`, as a new command would (`recheck_home`), and at the first refusal hands it
// to the process, which ends as on a stop, with that refusal's line.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "sys/fatal.h"

namespace vyk {

class HomeWatch {
public:
    // Whose clock the looks keep: a thread of the watch's own, or the caller's, which calls
    // `check_now` every `kHomeRecheckEvery` from a wait it makes anyway (the poll's looks), so an
    // idle process wakes no more often than before.
    enum class Clock { own_thread, callers };
    // Starts the watch; on its own thread, that thread blocks the stop signals (a signal that
    // `refused` raises reaches the process's other threads). `refused` is called on the thread
    // that looked, once, with the refusal; the watch ends then.
    explicit HomeWatch(std::function<void(const FatalStop&)> refused, Clock clock = Clock::own_thread);
    ~HomeWatch();  // ends the watch and waits for its thread
    HomeWatch(const HomeWatch&) = delete;
    HomeWatch& operator=(const HomeWatch&) = delete;

    // The refusal the watch met, if any.
    std::optional<FatalStop> refusal() const;
    // Looks now, on the caller's thread, as the watch does (for a sign that the home may no longer
    // hold: a child of ours that refused it); a refusal is handed on as the watch's own.
    void check_now();

private:
    void watch();
    // Looks once; true when the watch is over (a refusal handed on, now or before).
    bool look();

    std::function<void(const FatalStop&)> refused_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    std::optional<FatalStop> refusal_;
    std::thread thread_;
};

// The stop a watch's refusal makes of a process whose stop handlers end it (SIGTERM to itself):
// its waits and blocked writes end at once, and its clean-up runs as on any stop.
void stop_this_process();

}  // namespace vyk
