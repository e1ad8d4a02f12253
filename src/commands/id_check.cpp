/*
 * Runs each command-line perch id through validate_id in order and stops at the first refusal,
 * whose error token goes to stderr, so later ids go unchecked.
 */
#include "commands/id_check.h"

#include <cstdio>

#include "perch/id_validate.h"

namespace vyk {
namespace {

bool one_valid(const std::string& id) {
    auto ok = validate_id(id);
    if (ok) return true;
    std::fprintf(stderr, "%s\n", ok.error().token().c_str());
    return false;
}

}  // namespace

bool ids_valid(std::initializer_list<const std::optional<std::string>*> ids) {
    for (const auto* id : ids) {
        // An empty optional counts as valid and is skipped.
        if (*id && !one_valid(**id)) return false;
    }
    return true;
}

bool ids_valid(std::initializer_list<const std::string*> ids) {
    for (const auto* id : ids) {
        if (!one_valid(*id)) return false;
    }
    return true;
}

}  // namespace vyk
