#pragma once
// Shared test helpers: a scoped temporary home, scoped environment variables, file helpers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vyk::test {

namespace fs = std::filesystem;

// Sets (or unsets, with nullopt) an environment variable for the scope, restoring it after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Fixture: a temporary directory that is QEL_HOME ("home/qel") and HOME ("home"), with TZ=UTC, the
// test suite's git bound floor (GIT_BOUND_FLOOR_ENV, 30 s), and the variables that would point
// elsewhere (LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME, CLAUDE_CONFIG_DIR, VYK_SESSION_ID,
// QEL_TRACE) unset.
class HomeTest : public ::testing::Test {
protected:
    HomeTest();
    fs::path home() const { return tmp_.path() / "qel"; }
    fs::path user_home() const { return tmp_.path() / "user"; }
    const fs::path& tmp() const { return tmp_.path(); }

private:
    TempDir tmp_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& text);

// A path of the home as another process or a line shows it: the path through the home's open
// directory ("/proc/self/fd/N/...", which means nothing to another process) written as the home's.
fs::path as_text(const fs::path& p);

// Polls `cond` every few milliseconds until it holds or `deadline` passes; returns the last value.
// The default is a hang guard, generous for a loaded machine: it only matters when `cond` never holds.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace vyk::test
