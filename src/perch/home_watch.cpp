#include "perch/home_watch.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "perch/paths.h"

namespace vyk {

HomeWatch::HomeWatch(std::function<void(const FatalStop&)> refused, Clock clock) : refused_(std::move(refused)) {
    if (clock == Clock::callers) return;
    // The thread starts with the stop signals blocked: they are the process's to take.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
    ::pthread_sigmask(SIG_BLOCK, &stops, &before);
    thread_ = std::thread([this] { watch(); });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

HomeWatch::~HomeWatch() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::optional<FatalStop> HomeWatch::refusal() const {
    const std::lock_guard lock(mutex_);
    return refusal_;
}

void HomeWatch::watch() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, kHomeRecheckEvery, [this] { return ending_; })) return;
        }
        if (look()) return;
    }
}

void HomeWatch::check_now() { (void)look(); }

bool HomeWatch::look() {
    {
        const std::lock_guard lock(mutex_);
        if (refusal_) return true;
    }
    std::optional<FatalStop> refused;
    try {
        refused = recheck_home();
    } catch (const FatalStop& stop) {
        refused = stop;  // a look that stops the process refuses the home as surely
    }
    if (!refused) return false;
    {
        const std::lock_guard lock(mutex_);
        if (refusal_) return true;  // the other thread handed one on meanwhile
        refusal_ = *refused;
    }
    refused_(*refused);
    return true;
}

void stop_this_process() { ::kill(::getpid(), SIGTERM); }

}  // namespace vyk
