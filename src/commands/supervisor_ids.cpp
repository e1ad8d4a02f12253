#include "commands/supervisor_ids.h"

#include <cstdio>
#include <cstdlib>

#include "live/boot_spine.h"
#include "messaging/handoff.h"

namespace vyk {

std::optional<std::string> supervisor_self_checked(const std::string& spine, const std::string& touch) {
    auto self = supervisor_self_of(spine, touch);
    if (!self) {
        // The spine id is at fault unless it is a Spine id of its own; then the touch id is.
        const bool spine_ok = spine.ends_with("-spine") &&
                              supervisor_self_of(spine, spine.substr(0, spine.size() - 6) + "-touch").has_value();
        std::fprintf(stderr, "INVALID_ID:%s\n", spine_ok ? touch.c_str() : spine.c_str());
    }
    return self;
}

void leave_session_environment() {
    ::unsetenv("VYK_SESSION_ID");
    ::unsetenv(WRAPPER_HANDOFF_ENV);
    ::unsetenv(UNDER_WRAPPER_ENV);
}

}  // namespace vyk
