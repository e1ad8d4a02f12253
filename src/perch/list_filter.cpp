/*
 * Maps the --all and --offline flags to a ListMode, and tells which perches each mode shows and
 * what it is named.
 */
#include "perch/list_filter.h"

namespace vyk {

ListMode list_mode_from_flags(bool all, bool offline) {
    if (offline) return ListMode::Offline;
    return all ? ListMode::All : ListMode::Online;
}

bool shows_online(ListMode mode) { return mode != ListMode::Offline; }
bool shows_offline(ListMode mode) { return mode != ListMode::Online; }

std::string_view list_mode_name(ListMode mode) {
    switch (mode) {
        case ListMode::Online: return "Online";
        case ListMode::All: return "All";
        case ListMode::Offline: return "Offline";
    }
    // Reached only for a value outside the three enumerators, which is named Online.
    return "Online";
}

}  // namespace vyk
