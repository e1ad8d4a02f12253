// `stop [ID] [--all]`: the given perch, every perch, or this session's own; one line per stopped
// perch.

#include "vyk/stop.h"

#include <cstdio>
#include <system_error>

#include "common/registry.h"
#include "common/vykery.h"
#include "vyk/handlers.h"
#include "vyk/id_check.h"
#include "vyk/perch_list.h"
#include "vyk/whoami.h"

namespace vyk {

// A perch counts as present if it has a directory or just a registry address; with neither, the
// result is false and nothing is printed. With a directory, the markers are cleared and a live
// recorded pid is killed. In both cases the registry row is removed and one line is printed.
bool stop_perch(const std::string& id) {
    const fs::path dir = perch_dir(id);
    const fs::path vykery = vykery_dir();
    std::error_code ec;
    const bool has_dir = fs::is_directory(dir, ec);
    // A perch known only through its registry row is still stopped, by unregistering it.
    if (!has_dir && !lookup_address(id, vykery)) return false;
    if (has_dir) {
        clear_perch_markers(dir);
        if (const auto pid = get_pid_from_info(dir); pid && is_process_alive(*pid)) kill_pid(*pid);
    }
    (void)unregister(id, vykery);
    std::printf("Stopped %s\n", id.c_str());
    return true;
}

int handle(const cmd::Stop& c) {
    if (!ids_valid({&c.id})) return 1;
    if (c.all) {
        const auto perches = known_perches();
        if (perches.empty()) std::printf("No perches to stop.\n");
        // The result of each stop is ignored, and --all always exits 0.
        for (const auto& p : perches) stop_perch(p.id);
        return 0;
    }
    // Without an id, the current session's own perch is stopped.
    const auto id = c.id ? c.id : find_session_perch();
    if (!id) {
        std::fprintf(stderr, "%s\n", kNoSessionPerch);
        return 1;
    }
    if (!stop_perch(*id)) {
        std::fprintf(stderr, "NO_PERCH:%s\n", id->c_str());
        return 1;
    }
    return 0;
}

}  // namespace vyk
