// `live pick-spec [--resolve NAME]`: the agent-picker spec as one compact JSON line.

#include <cstdio>
#include <string>

#include "commands/handlers.h"
#include "live/pick_spec.h"
#include "sys/json.h"

namespace vyk {

int handle(const live_cmd::PickSpec& c) {
    const std::string line = dump_compact(pick_spec::build_spec(c.resolve)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
}

}  // namespace vyk
