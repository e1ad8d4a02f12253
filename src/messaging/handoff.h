#pragma once
// Moving onto a newer deployed executable: the variables that mark handoff and wrapper
// situations, the same-file test, the plugin's install path from the host's manifest, the check
// for a pending handoff, and running a successor on our own standard streams.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/json_fwd.h"
#include "sys/result.h"
#include "sys/spawn.h"

namespace vyk {

inline constexpr const char* WRAPPER_HANDOFF_ENV = "QEL_WRAPPER_HANDOFF";
inline constexpr const char* UNDER_WRAPPER_ENV = "VYK_UNDER_WRAPPER";
inline constexpr const char* HANDOFF_CHILD_ENV = "VYK_HANDOFF_CHILD";
inline constexpr const char* TRAMPOLINE_GUARD_ENV = "QEL_TRAMPOLINE_GUARD";

// The exit code of a poll that leaves a pending handoff to the wrapper running it.
inline constexpr int HANDOFF_DEFER_EXIT_CODE = 2;

// The plugin whose install directory holds the deployed executable.
inline constexpr const char* PLUGIN_ID = "qel@dravet";


// True when `a` and `b` are equal component by component (doubled "/" and inner "." ignored),
// else when both resolve to the same canonical path; false when either cannot be resolved.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// plugins["qel@dravet"][0].installPath of the host's installed-plugins manifest, when every level
// is there with the right type.
std::optional<std::string> extract_install_path(const Json& manifest);


// "<installPath>/vyk" when it exists, is executable, is not the running executable and lies in a
// directory whose name differs from the running executable's (the same version elsewhere);
// otherwise nothing (no manifest, unreadable, no plugin entry ...).
std::optional<std::filesystem::path> handoff_available();

// True when VYK_HANDOFF_CHILD is set (any valid text, the empty one included).
bool is_handoff_child();
// The successor's arguments: "poll", `id`, "listen", then "--psyche", or else "--live" when set.
std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche);

// Runs `exe` with `args` on the caller's standard streams, with the caller's environment plus
// `set` on top (entries of the same name replaced), waits and returns its exit code (128+N for
// death by signal N, -1 when unreadable). Fails only when the program could not be started.
Result<int> spawn_and_wait_inherit_stdio(const std::string& exe, const std::vector<std::string>& args,
                                         const EnvList& set);

}  // namespace vyk
