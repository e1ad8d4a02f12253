// `_echo-commune [--force] [--forward-to-self] SESSION_UUID SELF_ID PSYCHE_ID`: one echo commune of
// Self's transcript, started by the psyche wrapper. Its one diagnostic line goes to stderr.

#include <cstdio>

#include "commands/handlers.h"
#include "wrapper/echo_commune.h"

namespace vyk {

int handle(const cmd::EchoCommune& c) {
    const EchoCommuneOutcome outcome =
        run_echo_commune({c.force, c.forward_to_self, c.session_uuid, c.self_id, c.psyche_id});
    std::fprintf(stderr, "%s\n", outcome.line.c_str());
    return outcome.exit_code;
}

}  // namespace vyk
