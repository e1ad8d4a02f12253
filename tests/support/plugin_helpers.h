#pragma once
// The plugin package as `make plugin` writes it, made by its script around the built vyk.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process_helpers.h"
#include "sys/spawn.h"

namespace vyk::test {

// Runs scripts/package_plugin.py for the built vyk into `out`, with `extra` arguments.
inline RunOutcome package_plugin(const std::filesystem::path& out, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"python3", std::string(VYK_SOURCE_DIR) + "/scripts/package_plugin.py", "--exe",
                                  vyk_binary(), "--out", out.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    RunOptions o;
    o.timeout = std::chrono::seconds(60);
    auto r = run_process(argv, o);
    return r ? *r : RunOutcome{};
}

}  // namespace vyk::test
