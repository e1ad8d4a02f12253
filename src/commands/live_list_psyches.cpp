// `live list-psyches`: one line per psyche perch with its wrapper, generation and session name.

#include <cstdio>

#include "commands/handlers.h"
#include "live/listing.h"

namespace vyk {

int handle(const live_cmd::ListPsyches&) {
    const auto lines = psyche_lines();
    if (lines.empty()) std::printf("No psyches.\n");
    for (const auto& line : lines) std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace vyk
