#include "messaging/ring.h"

#include <signal.h>

#include <csignal>
#include <system_error>

#include "messaging/deliver.h"
#include "messaging/listener.h"
#include "messaging/spool.h"
#include "perch/paths.h"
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

// The oldest message in `perch`'s spool, taken; never creates a spool that is not there.
std::optional<std::string> take_spooled(const std::string& perch) {
    std::error_code ec;
    if (!fs::exists(perch_dir(perch) / "spool.db", ec)) return std::nullopt;
    std::optional<std::string> got;
    (void)drain_into(
        perch, Consume::one, SpoolRows::any,
        [&](const Delivery& row) {
            got = row.body;
            return true;
        },
        vykery_dir());
    return got;
}

std::optional<std::string> wait_for_answer(Listener& listener, const std::string& perch, Deadline deadline) {
    for (;;) {
        if (auto d = listener.blocking_until(std::min(deadline, Clock::now() + kSliceWait))) return d->body;
        if (auto spooled = take_spooled(perch)) return spooled;
        if (g_signal != 0 || Clock::now() >= deadline) return std::nullopt;
    }
}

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
                                                 bool temporary) {
    // A dead ring that had our pid may have left an answer that is not ours.
    std::error_code ec;
    if (temporary) fs::remove_all(perch_dir(perch), ec);
    Result<std::optional<std::string>> out = std::optional<std::string>{};
    {
        auto listener = Listener::bind(perch, kSliceWait);
        if (!listener) return fail(listener.error());
        const DeliveryOutcome sent = deliver_body_reported(target, perch, body);
        if (sent.path == DeliveryPath::failed) {
            out = fail(sent.reason);
        } else {
            out = wait_for_answer(*listener, perch, Clock::now() + wait);
        }
    }  // the listener's teardown removes the registry row
    if (temporary) fs::remove_all(perch_dir(perch), ec);
    return out;
}

}  // namespace vyk
