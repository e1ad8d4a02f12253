/*
 * Sends one message to a target perch and waits for a single reply that comes back to a perch of
 * the sender's own. `handle` reads the body and picks the sender perch: the one given with --from,
 * or a temporary "ring-<pid>" perch. It then installs the signal handlers and calls
 * `ring_and_wait`, which binds a listener, delivers the body and loops in `wait_for_answer`. Each
 * pass of that loop waits on the listener for at most one slice and then looks in the spool, so a
 * reply that was spooled rather than sent is still found. The flag `g_signal` is shared between
 * the handler and that loop.
 */
#include "vyk/ring.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/listener.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/vykery.h"
#include "vyk/handlers.h"
#include "vyk/id_check.h"
#include "vyk/message_body.h"
#include "vyk/send.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One listener wait; between two waits the spool is looked at.
constexpr auto kSliceWait = 250ms;

// Written only by `on_ring_signal`. It is read after every slice and by `ring_signal_received`, so
// a signal ends the wait within one slice.
volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_ring_signal(int sig) { g_signal = sig; }

// The oldest message in `perch`'s spool, taken; never creates a spool that is not there.
std::optional<std::string> take_spooled(const std::string& perch) {
    // A missing spool file, or an error while checking for it, gives no message.
    std::error_code ec;
    if (!fs::exists(perch_dir(perch) / "spool.db", ec)) return std::nullopt;
    std::optional<std::string> got;
    (void)drain_into(
        perch, Consume::one, SpoolRows::any,
        [&](const std::string& text) {
            // Only the body of the spool row is kept; the rest of what `split_payload` returns is
            // dropped.
            got = split_payload(text, PayloadKind::spool_row).body;
            return true;
        },
        vykery_dir());
    return got;
}

// Each slice ends at the earlier of the deadline and 250 ms from now. For example, a deadline 600
// ms away gives slices of 250, 250 and 100 ms. The result is a frame body, a spooled body, or
// nothing once the deadline passes or a signal arrives.
std::optional<std::string> wait_for_answer(Listener& listener, const std::string& perch, Deadline deadline) {
    for (;;) {
        if (auto payload = listener.blocking_until(std::min(deadline, Clock::now() + kSliceWait)))
            return split_payload(*payload, PayloadKind::frame).body;
        if (auto spooled = take_spooled(perch)) return spooled;
        // This check comes after the spool check, so a reply already waiting is still taken when
        // the deadline or a signal arrives.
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

// Fails only when binding or delivery fails outright. A delivery that was spooled still waits, and
// no reply gives an empty optional. With `temporary`, the perch directory is removed both before
// and after.
Result<std::optional<std::string>> ring_and_wait(const std::string& target, const std::string& perch,
                                                 const std::string& body, std::chrono::milliseconds wait,
                                                 bool temporary) {
    // A dead ring that had our pid may have left an answer that is not ours.
    std::error_code ec;
    if (temporary) fs::remove_all(perch_dir(perch), ec);
    // Starts out as "no answer" so the listener's scope can overwrite it with either a failure or
    // the answer before teardown.
    Result<std::optional<std::string>> out = std::optional<std::string>{};
    {
        // The listener is bound before the message goes out, so an answer sent right after
        // delivery has a listener to reach.
        auto listener = Listener::bind(perch, kSliceWait);
        if (!listener) return fail(listener.error());
        const DeliveryOutcome sent = deliver_body_reported(target, perch, body);
        if (sent.path == DeliveryPath::failed) {
            out = fail(sent.reason);
        } else {
            out = wait_for_answer(*listener, perch, Clock::now() + wait);
        }
    }  // the listener's teardown removes the registry row
    // This runs after the listener's scope has closed, so its teardown happens before the
    // directory is removed.
    if (temporary) fs::remove_all(perch_dir(perch), ec);
    return out;
}

int handle(const cmd::Ring& c) {
    if (!ids_valid({&c.target}) || !ids_valid({&c.from})) return 1;
    auto body = read_message_body();
    if (!body) {
        std::fprintf(stderr, "%s\n", body.error().c_str());
        return 1;
    }
    // Without --from, pid 4321 gives the perch "ring-4321", and `ring_and_wait` is told to delete
    // it afterwards.
    const std::string perch = c.from ? *c.from : fmt::format("ring-{}", ::getpid());
    install_ring_signals();
    auto answer = ring_and_wait(c.target, perch, *body, kRingWait, !c.from);
    if (!answer) {
        std::fprintf(stderr, "ring %s failed: %s\n", c.target.c_str(), answer.error().c_str());
        return 1;
    }
    // A signal changes the exit code only when no answer came: SIGINT (2) gives 130. An answer
    // that arrived anyway is still printed.
    if (const int sig = ring_signal_received(); sig != 0 && !*answer) return 128 + sig;
    if (!*answer) {
        std::fprintf(stderr, "NO_REPLY:%s\n", c.target.c_str());
        return 1;
    }
    std::fwrite((*answer)->data(), 1, (*answer)->size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}

}  // namespace vyk
