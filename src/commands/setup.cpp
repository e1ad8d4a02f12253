// `setup ID [MODE]`: registers the perch (record, project history, "ready") without listening. A
// poll that holds the perch stays the one the record names: the perch is online while it listens,
// and its teardown still marks the record "BUSY".

#include <cstdio>

#include "commands/handlers.h"
#include "commands/id_check.h"
#include "perch/poll_hold.h"
#include "perch/registration.h"

namespace vyk {

int handle(const cmd::Setup& c) {
    if (!ids_valid({&c.id})) return 1;
    if (auto st = register_perch(c.id, c.mode, PerchState::Listener, std::nullopt, perch_poll_pid(c.id)); !st) {
        std::fprintf(stderr, "setup: failed to register perch %s: %s\n", c.id.c_str(), st.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace vyk
