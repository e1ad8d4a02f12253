// Handlers of the live-context subcommands: `live suppress-drift` (and, with the tracked store,
// `live context-save`, `live amend-signoff`, `live psyche-download`).

#include <cstdio>
#include <string>
#include <string_view>

#include "live/drift.h"
#include "vyk/handlers.h"

namespace vyk {

namespace {

int print_failure(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    return 1;
}

}  // namespace

int handle(const live_cmd::SuppressDrift& c) {
    if (auto r = suppress_drift_result(c.self_id, c.project); !r) return print_failure(r.error());
    return 0;
}

}  // namespace vyk
