#pragma once
// Homes of users made for a test (test::MadeUser): a fixture whose scratch directory they pass
// through as through /home, the options of a run that names its home one way only, `vyk` run as
// root or as a user, folders of a user's, and a listing of a tree to show nothing was made in it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/made_user.h"
#include "support/process_helpers.h"
#include "support/support.h"

namespace vyk::test {

// Everything below `dir` and `dir` itself, not through links: each path with its mode and owner.
inline std::map<std::string, std::string> tree_below(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    std::vector<std::filesystem::path> all{dir};
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        all.push_back(it->path());
    for (const std::filesystem::path& p : all) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) out[p.string()] = fmt::format("{:o} {}:{}", st.st_mode, st.st_uid, st.st_gid);
    }
    return out;
}

// A folder of `user`'s, with `mode` (a umask of 002 leaves 0775).
inline void users_folder(const std::filesystem::path& p, const MadeUser& user, mode_t mode) {
    std::filesystem::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), user.uid(), user.gid()), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

class HomeOfAUser : public HomeTest {
protected:
    HomeOfAUser() {
        // The users pass through the scratch directory to their homes, as through /home.
        ::chmod(tmp().c_str(), 0711);
    }
    // The options of a run with `home_var` (HOME, or QEL_HOME) set to `value` and the other
    // variables that would name a home unset.
    static RunOptions with_home(const std::string& var, const std::filesystem::path& value, const std::string& input = "") {
        RunOptions o;
        o.cwd = "/";
        o.timeout = std::chrono::seconds(60);
        o.stdin_bytes = input;
        o.unset = {"QEL_HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "USERPROFILE", "CLAUDE_CONFIG_DIR"};
        o.set = {{"HOME", var == "HOME" ? value.string() : "/nonexistent"}};
        if (var == "QEL_HOME") o.set.emplace_back("QEL_HOME", value.string());
        return o;
    }
    RunOutcome as_root(const std::vector<std::string>& args, const RunOptions& o) const {
        auto r = run_vyk(args, o);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : RunOutcome{};
    }
    // Runs as `user`; false (the test skipped) when the user cannot reach the binary.
    bool as_user(const MadeUser& user, const std::vector<std::string>& args, const RunOptions& o, RunOutcome& out) const {
        int child = -1;
        out = user.run_vyk(args, o, child);
        if (child == kBinaryUnreachableForUser) return false;
        EXPECT_EQ(child, 0) << "could not run as " << user.name();
        return true;
    }
};

}  // namespace vyk::test

#define SKIP_UNLESS_USERS_CAN_BE_MADE()                                                                   \
    if (!::vyk::test::MadeUser::possible()) GTEST_SKIP() << "making a user needs root and useradd"

#define RUN_AS(user, args, options, out)                                                                   \
    if (!as_user(user, args, options, out)) GTEST_SKIP() << (user).name() << " cannot run " << ::vyk::test::vyk_binary()
