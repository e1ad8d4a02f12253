#pragma once
// Temporary stand-ins until the tracked store's git module and the id check are merged.

#include <optional>
#include <string>
#include <string_view>

namespace vyk {

struct Stamp {
    std::string machine;
    std::string project;
    std::optional<std::string> branch;
    std::optional<std::string> head_sha;
    std::optional<std::string> head_subject;
};

inline bool validate_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

}  // namespace vyk
