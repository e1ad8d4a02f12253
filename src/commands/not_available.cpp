// `vqd-setup`: a workflow this system does not have.

#include <cstdio>

#include "commands/handlers.h"

namespace vyk {

int handle(const cmd::VqdSetup&) {
    std::fputs("vqd-setup: the VQD workflow setup does not exist on this system\n", stderr);
    return 1;
}

}  // namespace vyk
