#pragma once
// Temporary stand-ins until the tracked store's git module is merged.

#include <optional>
#include <string>

namespace vyk {

struct Stamp {
    std::string machine;
    std::string project;
    std::optional<std::string> branch;
    std::optional<std::string> head_sha;
    std::optional<std::string> head_subject;
};

}  // namespace vyk
