#pragma once
// The Spine supervisor's reading of its inbox: the dead-psyche marker its Touch sends.

#include <optional>
#include <string_view>

namespace vyk {

// "PSYCHE_DEAD: " (13 characters), then the psyche's perch id.
inline constexpr std::string_view PSYCHE_DEAD_MARKER = "PSYCHE_DEAD: ";

// The id after the first marker in `message`, up to the first "<" or line feed, trimmed; nothing
// when there is no marker, or the id is empty or holds anything but ASCII letters, digits, "-"
// and "_". Only the first marker counts.
std::optional<std::string_view> extract_psyche_dead_id(std::string_view message);

}  // namespace vyk
