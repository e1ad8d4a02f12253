#pragma once
// Helpers for tests that drive real git and fake git programs.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/support.h"
#include "tracked/git.h"

namespace vyk::test {

// The separators commit subjects use: " — " between parts, "…" where a text was cut.
inline const std::string DASH = " \xE2\x80\x94 ";
inline const std::string ELLIPSIS = "\xE2\x80\xA6";

// Runs git `args` in `dir` with no user configuration and a fixed test identity; returns the
// trimmed stdout, and records a test failure when git fails.
std::string git_in(const fs::path& dir, const std::vector<std::string>& args);
// The exit code of git `args` in `dir` (same environment as `git_in`).
int git_status_in(const fs::path& dir, const std::vector<std::string>& args);
// A fresh repository at `dir` with one commit ("first commit") of "README".
void make_repo(const fs::path& dir);

// The first executable `name` in a directory of PATH; empty when there is none.
fs::path find_on_path(const std::string& name);

// A directory holding fake programs, put first on PATH for the scope (or as the whole PATH). A
// test that stands in for git owns git's timing: the product's own git bounds apply meanwhile
// (the test suite's floor is lifted).
class FakeBin {
public:
    explicit FakeBin(const fs::path& dir, bool only = false);
    // Writes an executable /bin/sh script `name` with `body` (after the "#!/bin/sh" line).
    void script(const std::string& name, const std::string& body) const;
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    std::unique_ptr<ScopedEnv> path_;
    ScopedEnv floor_{GIT_BOUND_FLOOR_ENV, std::nullopt};
};

// Pids of live processes whose command line is exactly `argv`.
std::vector<int> pids_with_cmdline(const std::vector<std::string>& argv);

}  // namespace vyk::test
