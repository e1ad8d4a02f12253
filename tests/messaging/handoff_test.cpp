
/*
 * Checks the handoff helpers: the environment variable names and the defer exit code; reading a
 * plugin's install path from the installed-plugins manifest; comparing paths as files; choosing a
 * successor executable; spawning a child that shares stdio and layers extra variables; rewriting
 * argv into a listen poll; and detecting a handoff child. `HandoffAvailable` points
 * `CLAUDE_CONFIG_DIR` at a temporary directory, so the manifest each test writes is the one
 * `handoff_available` reads.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "sys/json.h"
#include "support/case_name.h"
#include "support/support.h"

#include "messaging/handoff.h"
#include "sys/env.h"
#include "sys/proc.h"

namespace vyk {
namespace {

using test::HomeTest;
using test::ScopedEnv;
namespace fs = std::filesystem;

TEST(Handoff, VariableNamesAndDeferCode) {
    EXPECT_STREQ(TRAMPOLINE_GUARD_ENV, "QEL_TRAMPOLINE_GUARD");
    EXPECT_STREQ(WRAPPER_HANDOFF_ENV, "QEL_WRAPPER_HANDOFF");
    EXPECT_STREQ(HANDOFF_CHILD_ENV, "VYK_HANDOFF_CHILD");
    EXPECT_STREQ(UNDER_WRAPPER_ENV, "VYK_UNDER_WRAPPER");
    EXPECT_EQ(HANDOFF_DEFER_EXIT_CODE, 2);
    EXPECT_TRUE(env_key_eq("PATH", "PATH"));
    // Environment keys compare case-sensitively here.
    EXPECT_FALSE(env_key_eq("PATH", "Path"));
}

struct ManifestCase {
    const char* name;
    const char* json;
    std::optional<std::string> want;
};
void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }
class InstallPath : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(InstallPath, Extracted) {
    auto j = parse_json_strict(GetParam().json);
    ASSERT_TRUE(j);
    // Only a string `installPath` inside a list under `plugins["qel@dravet"]` counts; any other
    // shape of manifest gives nullopt.
    EXPECT_EQ(extract_install_path(*j), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, InstallPath,
    ::testing::Values(
        ManifestCase{"installed",
                     R"({"version":2,"plugins":{"qel@dravet":[{"installPath":"/path/to/qel","version":"1.8.5"}]}})",
                     "/path/to/qel"},
        ManifestCase{"no_install", R"({"plugins":{"qel@dravet":[]}})", std::nullopt},
        ManifestCase{"another_plugin", R"({"plugins":{"other@x":[{"installPath":"/p"}]}})", std::nullopt},
        ManifestCase{"plugins_not_an_object", R"({"plugins":"not an object"})", std::nullopt},
        ManifestCase{"no_install_path", R"({"plugins":{"qel@dravet":[{"version":"1.0"}]}})", std::nullopt},
        ManifestCase{"install_path_a_number", R"({"plugins":{"qel@dravet":[{"installPath":7}]}})", std::nullopt},
        ManifestCase{"installs_not_a_list", R"({"plugins":{"qel@dravet":{"installPath":"/p"}}})", std::nullopt},
        ManifestCase{"manifest_not_an_object", R"([1,2])", std::nullopt}),
    test::CaseName{});

TEST(Handoff, SameFile) {
    test::TempDir t;
    EXPECT_TRUE(is_same_file("/some/path/vyk.exe", "/some/path/vyk.exe"));
    // Paths that don't exist are compared after normalisation, so doubled slashes, "." and a
    // trailing slash do not matter.
    EXPECT_TRUE(is_same_file("/some//path/./vyk.exe", "/some/path/vyk.exe/"));
    EXPECT_FALSE(is_same_file("/nonexistent/a/vyk.exe", "/nonexistent/b/vyk.exe"));
    const fs::path f = t.path() / "sub" / "vyk";
    test::write_file(f, "x");
    EXPECT_TRUE(is_same_file(f, t.path() / "sub" / "." / "vyk"));
    // Existing files are matched through "." and ".." components and, below, through a symlink; a
    // different file with the same contents is still a different file.
    EXPECT_TRUE(is_same_file(f, t.path() / "sub" / ".." / "sub" / "vyk"));
    fs::create_symlink(f, t.path() / "link");
    EXPECT_TRUE(is_same_file(f, t.path() / "link"));
    test::write_file(t.path() / "other", "x");
    EXPECT_FALSE(is_same_file(f, t.path() / "other"));
}

class HandoffAvailable : public HomeTest {
protected:
    // `cfg_` is a scoped override, so the variable is restored when the test ends.
    HandoffAvailable() : cfg_("CLAUDE_CONFIG_DIR", (tmp() / "cfg").string()) {}
    void manifest(const fs::path& install) {
        test::write_file(tmp() / "cfg" / "plugins" / "installed_plugins.json",
                         R"({"plugins":{"qel@dravet":[{"installPath":")" + install.string() + R"("}]}})");
    }
    ScopedEnv cfg_;
};

TEST_F(HandoffAvailable, NamesAnExecutableThatIsNotUs) {
    EXPECT_EQ(handoff_available(), std::nullopt);  // no manifest
    const fs::path install = tmp() / "install";
    manifest(install);
    EXPECT_EQ(handoff_available(), std::nullopt);  // no vyk yet
    test::write_file(install / "vyk", "#!/bin/sh\n");
    // A file that exists but lacks the execute bit is not accepted; mode 0755 on the next line
    // makes it eligible.
    EXPECT_EQ(handoff_available(), std::nullopt);  // not executable
    ::chmod((install / "vyk").c_str(), 0755);
    EXPECT_EQ(handoff_available(), install / "vyk");
    // The running executable itself is never a successor.
    fs::remove(install / "vyk");
    // A symlink to the running executable resolves to the same file, so it is rejected.
    fs::create_symlink(current_exe(), install / "vyk");
    EXPECT_EQ(handoff_available(), std::nullopt);
    // Nor is a copy in a directory named like ours: the same version, installed elsewhere.
    const fs::path same = tmp() / "cache" / current_exe().parent_path().filename();
    test::write_file(same / "vyk", "#!/bin/sh\n");
    ::chmod((same / "vyk").c_str(), 0755);
    manifest(same);
    EXPECT_EQ(handoff_available(), std::nullopt);
    // An unparsable manifest gives nullopt rather than an error.
    test::write_file(tmp() / "cfg" / "plugins" / "installed_plugins.json", "{not json");
    EXPECT_EQ(handoff_available(), std::nullopt);
}

TEST(SpawnInheritStdio, PassesExitCodeAndLayersVariables) {
    ScopedEnv keep("VYK_TEST_KEEP", "kept");
    ScopedEnv over("VYK_TEST_OVER", "old");
    auto r = spawn_and_wait_inherit_stdio(
        "/bin/sh", {"-c", "test \"$VYK_TEST_KEEP\" = kept && test \"$VYK_TEST_OVER\" = new && test \"$VYK_X\" = 1"},
        {{"VYK_TEST_OVER", "new"}, {"VYK_X", "1"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 0);
    auto seven = spawn_and_wait_inherit_stdio("sh", {"-c", "exit 7"}, {});
    ASSERT_TRUE(seven);
    EXPECT_EQ(*seven, 7);
    auto sig = spawn_and_wait_inherit_stdio("/bin/sh", {"-c", "kill -TERM $$"}, {});
    ASSERT_TRUE(sig);
    // A child killed by a signal is reported as 128 plus the signal number.
    EXPECT_EQ(*sig, 128 + SIGTERM);
    // A missing executable yields an error, not an exit code.
    EXPECT_FALSE(spawn_and_wait_inherit_stdio("/nonexistent/vyk", {}, {}));
}

TEST(SpawnInheritStdio, ChildSharesOurStandardStreams) {
    test::TempDir t;
    const fs::path out = t.path() / "out";
    // Point our stdout at a file for the call; the child's echo must land there.
    fflush(stdout);
    // Keeps the original stdout so it can be put back once the child has finished.
    const int saved = ::dup(1);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
    auto r = spawn_and_wait_inherit_stdio("/bin/sh", {"-c", "echo shared"}, {});
    ::dup2(saved, 1);
    ::close(saved);
    ASSERT_TRUE(r);
    EXPECT_EQ(test::read_file(out), "shared\n");
}

TEST(ArgvRewrite, AlwaysAStreamingListenPoll) {
    using V = std::vector<std::string>;
    EXPECT_EQ(argv_rewrite("quarn", true, false), (V{"poll", "quarn", "listen", "--live"}));
    EXPECT_EQ(argv_rewrite("quarn-psyche", false, true), (V{"poll", "quarn-psyche", "listen", "--psyche"}));
    EXPECT_EQ(argv_rewrite("scratch", false, false), (V{"poll", "scratch", "listen"}));
    // `--live` and `--psyche` never appear together: with both flags set, only `--psyche` is
    // added.
    EXPECT_EQ(argv_rewrite("x", true, true), (V{"poll", "x", "listen", "--psyche"}));
}

TEST(HandoffChild, PresenceOnly) {
    {
        test::ScopedEnv unset("VYK_HANDOFF_CHILD", std::nullopt);
        EXPECT_FALSE(is_handoff_child());
    }
    // Presence alone counts: the variable set to an empty string still marks a handoff child.
    test::ScopedEnv empty("VYK_HANDOFF_CHILD", "");
    EXPECT_TRUE(is_handoff_child());
}

}  // namespace
}  // namespace vyk
