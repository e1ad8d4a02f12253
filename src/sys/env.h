#pragma once
// Reading the process environment. Nothing is cached: every call reads it afresh.

#include <optional>
#include <string>
#include <string_view>

namespace vyk {

// Returns the value of environment variable `name` when it is set, non-empty and valid UTF-8.
std::optional<std::string> env_nonempty(const char* name);

// True when environment variable `name` is set, whatever its value (empty too), and valid UTF-8.
bool env_present(const char* name);

// Environment-variable names compare exactly on Linux.
bool env_key_eq(std::string_view a, std::string_view b);

}  // namespace vyk
