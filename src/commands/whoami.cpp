// `whoami`: the id of this session's perch on stdout, or the failure line.

#include <cstdio>

#include "commands/handlers.h"
#include "perch/queries.h"

namespace vyk {

int handle(const cmd::Whoami&) {
    const auto id = find_session_perch();
    if (!id) {
        std::fprintf(stderr, "%s\n", kNoSessionPerch);
        return 1;
    }
    std::printf("%s\n", id->c_str());
    return 0;
}

}  // namespace vyk
