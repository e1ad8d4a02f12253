#include "live/boot_spine.h"

#include <string>

#include "sys/text.h"

namespace vyk {

std::optional<std::string_view> extract_psyche_dead_id(std::string_view message) {
    const size_t at = message.find(PSYCHE_DEAD_MARKER);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = message.substr(at + PSYCHE_DEAD_MARKER.size());
    rest = rest.substr(0, rest.find_first_of("<\n"));
    const std::string id = trim_white_space(rest);
    if (id.empty()) return std::nullopt;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return std::nullopt;
    // An id of ASCII characters cannot begin inside the (possibly multi-byte) white space before it.
    return rest.substr(rest.find(id), id.size());
}

}  // namespace vyk
