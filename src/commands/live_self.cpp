/*
 * Finds the Self id that a live command acts on: a given id is checked against the Self id rule,
 * and otherwise this session's perch is used if its record says state live.
 */
#include "commands/live_self.h"

#include <cstdio>

#include "perch/id_validate.h"
#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/record.h"

namespace vyk {

std::optional<std::string> own_live_perch() {
    const auto found = find_session_perch();
    // Checked before info_file builds a path from it, so a refused id reaches no file.
    if (!found || !validate_self_id(*found)) return std::nullopt;
    const auto info = read_info_file(info_file(*found));
    if (!info || info->state != PerchState::Live) return std::nullopt;
    return found;
}

bool self_id_valid(const std::string& id) {
    auto v = validate_self_id(id);
    if (!v) std::fprintf(stderr, "%s\n", v.error().token().c_str());
    return v.has_value();
}

std::optional<std::string> self_id_or_own(const std::optional<std::string>& given) {
    if (given) return self_id_valid(*given) ? given : std::nullopt;
    auto own = own_live_perch();
    if (!own) std::fprintf(stderr, "%s\n", kNoLivePerch);
    return own;
}

}  // namespace vyk
