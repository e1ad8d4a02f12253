#include "messaging/ring.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <system_error>

#include "messaging/deliver.h"
#include "messaging/listener.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "perch/registry.h"
#include "sys/proc.h"
#include "sys/stop_signal.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One listener wait; between two waits the spool is looked at.
constexpr auto kSliceWait = 250ms;

volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_ring_signal(int sig) {
    g_signal = sig;
    note_stop_signal();
}

// The wait of one ring: what counts as its answer, and where everything else goes.
class AnswerWait {
public:
    AnswerWait(Listener& listener, const std::string& target, const std::string& perch, int64_t after,
               const RingAnswerSink& sink)
        : listener_(listener), target_(target), perch_(perch), after_(after), sink_(sink), dir_(vykery_dir()) {}

    Result<std::optional<std::string>> until(Deadline deadline) {
        for (;;) {
            auto d = listener_.blocking_until(std::min(deadline, Clock::now() + kSliceWait));
            while (auto fault = listener_.take_fault())
                std::fprintf(stderr, "ring: dropped a connection to %s: %s\n", perch_.c_str(), fault->c_str());
            if (d) {
                if (d->from == target_) {
                    if (hand_on(d->body)) {
                        listener_.acknowledge();
                        return std::optional<std::string>(std::move(d->body));
                    }
                    keep(*d);
                    return refused();
                }
                keep(*d);
            } else if (auto spooled = from_spool(); !spooled || *spooled) {
                return spooled;
            }
            if (g_signal != 0 || Clock::now() >= deadline) return std::optional<std::string>{};
        }
    }

private:
    bool hand_on(const std::string& body) { return !sink_ || sink_(body); }

    // Not the answer, or an answer not handed on: it waits in the perch's spool with its sender
    // for the perch's own poll and hooks. Not spooled, it is refused, and its sender spools it;
    // a sender that gave up waiting (an answer whose printing blocked) has spooled it already.
    void keep(const Delivery& d) { listener_.spool_back(d); }

    Result<std::optional<std::string>> refused() const {
        return fail("the answer could not be handed on; it waits in the spool of " + perch_);
    }

    // The target's first row spooled after the question, taken; an unreadable spool is looked at
    // again on the next slice.
    Result<std::optional<std::string>> from_spool() {
        std::optional<std::string> got;
        bool refused_one = false;
        (void)take_from_after(
            perch_, target_, after_,
            [&](const Delivery& row) {
                if (!hand_on(row.body)) {
                    refused_one = true;
                    return false;
                }
                got = row.body;
                return true;
            },
            dir_);
        if (refused_one) return refused();
        return got;
    }

    Listener& listener_;
    const std::string& target_;
    const std::string& perch_;
    const int64_t after_;
    const RingAnswerSink& sink_;
    const fs::path dir_;
};

}  // namespace

void install_ring_signals() {
    struct sigaction sa{};
    sa.sa_handler = on_ring_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the listener's poll returns at once
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

int ring_signal_received() { return g_signal; }

Result<std::optional<std::string>> ring_and_wait(const std::string& target, const std::string& perch,
                                                 const std::string& body, std::chrono::milliseconds wait,
                                                 bool temporary, const RingAnswerSink& sink) {
    const fs::path dir = vykery_dir();
    // A dead ring that had our pid left nothing anyone can still read.
    std::error_code ec;
    if (temporary) fs::remove_all(perch_dir(perch), ec);
    // Only what arrives after the question answers it: the rows already there are not looked at.
    const auto after = last_row_id(perch, dir);
    if (!after) return fail("cannot read the spool of " + perch + ": " + after.error());
    // The row of the perch's own poll, if one runs: our listener takes it for the wait.
    const auto previous = lookup_row(perch, dir);
    Result<std::optional<std::string>> out = std::optional<std::string>{};
    {
        auto listener = Listener::bind(perch, kSliceWait);
        if (!listener) return fail(listener.error());
        const DeliveryOutcome sent = deliver_body_reported(target, perch, body);
        if (sent.path == DeliveryPath::failed) {
            out = fail(sent.reason);
        } else {
            out = AnswerWait(*listener, target, perch, *after, sink).until(Clock::now() + wait);
        }
        // A stale row is not brought back; a live poll's row is, unless someone took it meanwhile.
        if (previous && previous->pid && *previous->pid != static_cast<uint32_t>(::getpid()) &&
            is_process_alive(*previous->pid))
            listener->restore_at_teardown(*previous);
    }  // the listener's teardown hands the row back or removes it, and spools what is queued
    if (temporary) {
        // Messages from others that reached this perch are kept with it.
        const auto pending = pending_count(perch, dir);
        if (!pending || *pending == 0) fs::remove_all(perch_dir(perch), ec);
    }
    return out;
}

}  // namespace vyk
