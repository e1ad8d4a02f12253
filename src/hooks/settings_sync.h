#pragma once
// SessionStart's mirror of the environment file's `VYK` and `LIVE` values into the "env" object
// of the host's "settings.json", so the host's shell commands see them too.

#include <optional>
#include <string>
#include <string_view>

#include "sys/json_fwd.h"

namespace vyk::plugin_session_start {

// The value of the last `export VYK="..."` line of an environment file's text, unquoted.
std::optional<std::string> parse_vyk_from_env_file(std::string_view text);

// `current` with env.VYK and env.LIVE set to the expected values (every other member kept in its
// place); nothing when `current` is no object or already holds both values.
std::optional<Json> compute_settings_update(const Json& current, std::string_view vyk, std::string_view live);

// Writes the settings file when it disagrees with the environment file; reports on stderr.
void sync_settings_json();

}  // namespace vyk::plugin_session_start
