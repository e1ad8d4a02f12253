// Placeholders for the handlers whose operation has not landed yet. Wiring a subcommand is moving
// its handler out of here into src/commands/<name>.cpp with the real body.

#include <cstdio>
#include <string>

#include "commands/handlers.h"

namespace vyk {
namespace {

int not_available(std::string_view name) {
    std::fprintf(stderr, "%.*s: not available yet\n", static_cast<int>(name.size()), name.data());
    return 1;
}

template <class C>
int pending(const C&) {
    return not_available(C::name);
}

template <class C>
int pending_live(const C&) {
    return not_available("live " + std::string(C::name));
}

}  // namespace

int handle(const cmd::VqdSetup&) {
    std::fputs("vqd-setup: the VQD workflow setup does not exist on this system\n", stderr);
    return 1;
}
int handle(const cmd::SpineWrapper& c) { return pending(c); }
int handle(const cmd::TouchWrapper& c) { return pending(c); }

int handle(const live_cmd::BootSpine& c) { return pending_live(c); }

}  // namespace vyk
