#pragma once
// Runs a program to its end with the given standard input, capturing both output streams.
// Test-only: fork/exec directly, no shell.

#include <string>
#include <vector>

namespace vyk::test {

struct BinaryRun {
    int exit_code = -1;  // 128+N for death by signal N
    std::string out;
    std::string err;
};

// `argv[0]` is the program's path. Standard input is `input`, then end of file.
BinaryRun run_binary(const std::vector<std::string>& argv, const std::string& input = {});

// The built vyk with `args` after the program name.
BinaryRun run_vyk(const std::vector<std::string>& args, const std::string& input = {});

}  // namespace vyk::test
