// `ring TARGET [FROM]` (alias `ask`): the question from standard input, the answer on stdout.

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "commands/handlers.h"
#include "commands/id_check.h"
#include "commands/message_body.h"
#include "messaging/ring.h"
#include "sys/output.h"

namespace vyk {

int handle(const cmd::Ring& c) {
    if (!ids_valid({&c.target}) || !ids_valid({&c.from})) return 1;
    auto body = read_message_body();
    if (!body) {
        std::fprintf(stderr, "%s\n", body.error().c_str());
        return 1;
    }
    const std::string perch = c.from ? *c.from : fmt::format("ring-{}", ::getpid());
    install_ring_signals();
    // The answer is marked taken only once it is out whole: one that cannot be written, or whose
    // write a stop signal cut short, stays pending.
    bool write_failed = false;
    const auto print = [&](const std::string& answer) {
        write_failed = !write_stdout(answer + "\n").whole();
        return !write_failed;
    };
    auto answer = ring_and_wait(c.target, perch, *body, kRingWait, !c.from, print);
    if (write_failed) {
        // Stopped while printing: the answer waits, and the ring ends as on any stop.
        if (const int sig = ring_signal_received(); sig != 0) return 128 + sig;
        return 1;  // the line on stderr is the output's own
    }
    if (!answer) {
        std::fprintf(stderr, "ring %s failed: %s\n", c.target.c_str(), answer.error().c_str());
        return 1;
    }
    if (const int sig = ring_signal_received(); sig != 0 && !*answer) return 128 + sig;
    if (!*answer) {
        std::fprintf(stderr, "NO_REPLY:%s\n", c.target.c_str());
        return 1;
    }
    return 0;
}

}  // namespace vyk
