// `signoff ID [HAS_PSYCHE]` (hidden, deprecated): `live signoff` without a final message.

#include <cstdio>

#include "commands/handlers.h"
#include "commands/live_signoff.h"

namespace vyk {

int handle(const cmd::Signoff& c) {
    std::fputs("signoff is deprecated: use `live signoff`\n", stderr);
    return run_signoff(c.id, c.has_psyche, std::nullopt, {"signoff"});
}

}  // namespace vyk
