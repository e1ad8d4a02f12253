#include "perch/stop.h"

#include <cstdio>
#include <system_error>

#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/registry.h"
#include "sys/proc.h"

namespace vyk {

bool stop_perch(const std::string& id) {
    const fs::path dir = perch_dir(id);
    const fs::path vykery = vykery_dir();
    std::error_code ec;
    const bool has_dir = fs::is_directory(dir, ec);
    if (!has_dir && !lookup_address(id, vykery)) return false;
    if (has_dir) {
        clear_perch_markers(dir);
        if (const auto pid = get_pid_from_info(dir); pid && is_process_alive(*pid)) kill_pid(*pid);
    }
    (void)unregister(id, vykery);
    std::printf("Stopped %s\n", id.c_str());
    return true;
}

}  // namespace vyk
