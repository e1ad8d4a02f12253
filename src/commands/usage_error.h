#pragma once
// Usage errors found by a handler after parsing (a value the parser takes but the command
// refuses), printed like the parser's own: "error: …", the usage line, exit 2.

#include <initializer_list>
#include <string_view>

namespace vyk {

// Prints "error: invalid value '<value>' for '<argument>': <why>" with the usage of the command
// reached from the root through `path` (such as {"live", "start"}); returns 2.
int invalid_value(std::initializer_list<std::string_view> path, std::string_view value, std::string_view argument,
                  std::string_view why);

}  // namespace vyk
