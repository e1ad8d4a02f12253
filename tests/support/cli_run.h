#pragma once
// Runs the built vyk binary (or any program) as a user would: argument vector, working
// directory, environment changes, captured output and exit status.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vyk::test {

struct CliResult {
    int exit_code = -1;  // 128+N for death by signal N
    std::string out;
    std::string err;
};

struct CliOptions {
    std::filesystem::path cwd;                                          // empty: the caller's
    std::vector<std::pair<std::string, std::optional<std::string>>> env;  // set (or unset) on top
};

// Runs `argv` (argv[0] looked up on PATH when it holds no "/") and waits for it.
CliResult run_cli(const std::vector<std::string>& argv, const CliOptions& options = {});

// Runs the vyk binary under test with `args`.
CliResult run_vyk(const std::vector<std::string>& args, const CliOptions& options = {});

}  // namespace vyk::test
