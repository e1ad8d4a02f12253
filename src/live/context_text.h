#pragma once
// File reading shared by the live-context modules.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vyk {

// The whole file at `path` as UTF-8 text; an error with the system's text otherwise (bad UTF-8
// is an error too).
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace vyk
