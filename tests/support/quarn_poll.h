#pragma once
// A fixture for tests that run real polls of perch "quarn": whether one has bound its listener,
// a send to it, and what its spool still holds.

#include <cstdint>
#include <string>

#include "messaging/spool.h"
#include "perch/paths.h"
#include "perch/registry.h"
#include "support/child.h"
#include "support/support.h"

namespace vyk::test {

struct Msg {
    std::string from, body;
};

class QuarnPollTest : public HomeTest {
protected:
    // The poll `c` of quarn has bound its listener: the registry names its process.
    static bool listening(const Child& c) {
        return wait_for([&] { return lookup_pid("quarn", vykery_dir()) == uint32_t(c.pid()); });
    }
    static int send(const Msg& m) { return run_vyk_plain({"send", "quarn", m.from}, m.body).exit_code; }
    static int64_t pending() { return pending_count("quarn", vykery_dir()).value_or(-1); }
};

}  // namespace vyk::test
