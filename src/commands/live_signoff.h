#pragma once
// What `live signoff` and the deprecated top-level `signoff` and `stash` share.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vyk {

// "yes", "true", "1" (or absent) -> true; "no", "false", "0" -> false, ASCII case ignored; else nothing.
std::optional<bool> parse_has_psyche(const std::optional<std::string>& word);

// Checks `id` and `has_psyche` (a usage error of the command at `path`), signs off and prints
// "Signed off ID". Each line feed of `message` becomes "<br>": the envelope must stay one line.
int run_signoff(const std::string& id, const std::optional<std::string>& has_psyche,
                const std::optional<std::string>& message, std::initializer_list<std::string_view> path);

}  // namespace vyk
