#pragma once
// Small text and file helpers shared by the live-context modules.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vyk {

// `s` without Unicode White_Space at either end (a view into `s`).
std::string_view trim_ws(std::string_view s);
// `s` without Unicode White_Space at its end.
std::string_view trim_ws_end(std::string_view s);

// The whole file at `path` as UTF-8 text; an error with the system's text otherwise (bad UTF-8
// is an error too).
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace vyk
