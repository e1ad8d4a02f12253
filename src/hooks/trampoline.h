#pragma once
// SessionStart's move onto a newer installed version: the host keeps one directory per version
// side by side, and may go on running a session's hooks from an older one.

#include <optional>
#include <string_view>

#include "hooks/version_changelog.h"

namespace vyk::plugin_session_start {

// A version directory's name: exactly three "."-separated parts of decimal digits, each fitting
// 32 bits unsigned (leading zeros allowed).
std::optional<VersionTriple> parse_version(std::string_view name);

// When a higher version directory beside the running one (not given up by the host, holding the
// executable) exists: points the environment file's `VYK` and `LIVE` lines at its executable and
// copies its executable and "hooks/hooks.json" over the running version's. Reports on stderr.
void version_trampoline();

}  // namespace vyk::plugin_session_start
