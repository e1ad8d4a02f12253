/*
 * Reads variables with getenv afresh on every call; a value that is not valid UTF-8 counts as
 * unset.
 */
#include "sys/env.h"

#include <cstdlib>

#include "sys/utf8.h"

namespace vyk {

std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    // An empty value counts as unset here, unlike in env_present.
    if (v == nullptr || *v == '\0' || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

bool env_present(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && is_valid_utf8(v);
}

bool env_key_eq(std::string_view a, std::string_view b) { return a == b; }

}  // namespace vyk
