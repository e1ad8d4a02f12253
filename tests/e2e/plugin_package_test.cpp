// The package `make plugin` writes: the marketplace "dravet" with the plugin "qel", one version
// directory per packaged version, the host's hook registration naming each subcommand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/plugin_helpers.h"
#include "support/support.h"
#include "sys/json.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// Reads p and parses it strictly. If parsing fails, it records a failed expectation naming the
// path and returns a default Json, so the test goes on and later lookups fail their own checks.
Json read_json(const fs::path& p) {
    auto j = parse_json_strict(test::read_file(p));
    EXPECT_TRUE(j) << p;
    return j ? *j : Json();
}

// Packages into tmp()/dist/dravet; each packaged version gets its own directory qel/<version>
// there.
class PluginPackage : public test::HomeTest {
protected:
    fs::path out() const { return tmp() / "dist" / "dravet"; }
    fs::path version_dir(const std::string& v) const { return out() / "qel" / v; }
};

TEST_F(PluginPackage, TreeManifestsHooksAndChangelog) {
    // Without options, the packager takes the version 1.10.15 checked below.
    const auto r = test::package_plugin(out());
    ASSERT_EQ(r.exit_code, 0) << r.std_err;
    const fs::path v = version_dir("1.10.15");
    // The packaged binary must have mode exactly 0755 and, when run, report the same version it
    // was packaged under.
    struct stat st {};
    ASSERT_EQ(::stat((v / "vyk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    auto version = run_process({(v / "vyk").string(), "--version"});
    ASSERT_TRUE(version);
    EXPECT_EQ(version->std_out, "vyk 1.10.15\n");

    const Json market = read_json(out() / ".claude-plugin" / "marketplace.json");
    EXPECT_EQ(market["name"], "dravet");
    EXPECT_TRUE(market["owner"]["name"].is_string()) << "the host refuses a marketplace without an owner";
    ASSERT_EQ(market["plugins"].size(), 1u);
    EXPECT_EQ(market["plugins"][0]["name"], "qel");
    // The source is relative to the marketplace root and points at the current version directory.
    EXPECT_EQ(market["plugins"][0]["source"], "./qel/1.10.15");
    const Json plugin = read_json(v / ".claude-plugin" / "plugin.json");
    EXPECT_EQ(plugin["name"], "qel");
    EXPECT_EQ(plugin["version"], "1.10.15");  // names the host's cache directory

    // Each event maps to a list holding one group, and each group holds one command hook.
    const Json hooks = read_json(v / "hooks" / "hooks.json")["hooks"];
    const std::vector<std::pair<std::string, std::string>> wanted{
        {"SessionStart", "plugin-session-start"}, {"PreToolUse", "hook-check"},
        {"UserPromptSubmit", "hook-prompt"},      {"Notification", "hook-idle"},
        {"SubagentStart", "hook-subagent-start"}, {"SubagentStop", "hook-subagent-stop"},
        {"SessionEnd", "cleanup-session"}};
    // Comparing the count means no event beyond the seven listed can appear.
    EXPECT_EQ(hooks.size(), wanted.size());
    for (const auto& [event, sub] : wanted) {
        ASSERT_TRUE(hooks.contains(event)) << event;
        ASSERT_EQ(hooks[event].size(), 1u) << event;
        const Json& group = hooks[event][0];
        // Only the Notification group has a matcher, and its value must be "idle_prompt".
        EXPECT_EQ(group.contains("matcher"), event == "Notification") << event;
        if (event == "Notification") {
            EXPECT_EQ(group["matcher"], "idle_prompt");
        }
        ASSERT_EQ(group["hooks"].size(), 1u);
        EXPECT_EQ(group["hooks"][0]["type"], "command");
        // The command is the quoted binary path under ${CLAUDE_PLUGIN_ROOT} followed by the
        // subcommand, with a timeout of 10.
        EXPECT_EQ(group["hooks"][0]["command"], "\"${CLAUDE_PLUGIN_ROOT}/vyk\" " + sub) << event;
        EXPECT_EQ(group["hooks"][0]["timeout"], 10) << event;
    }
    const std::string changelog = test::read_file(v / "CHANGELOG.md");
    // The changelog is copied byte for byte from the source tree, and it must hold a heading for
    // the packaged version.
    EXPECT_EQ(changelog, test::read_file(fs::path(VYK_SOURCE_DIR) / "CHANGELOG.md"));
    EXPECT_NE(changelog.find("\n## [1.10.15] - "), std::string::npos);
}

TEST_F(PluginPackage, ANewerVersionGoesBesideTheOlderAndTheSourceMovesToIt) {
    const fs::path changelog = tmp() / "CHANGELOG.md";
    // This changelog describes 1.10.16 above 1.10.15. Packaging without --version still yields
    // 1.10.15, which is why the run at the end is "the older one".
    test::write_file(changelog, "# Changelog\n\n## [1.10.16] - 2026-12-16\n- next\n\n## [1.10.15] - 2026-12-15\n- this\n");
    ASSERT_EQ(test::package_plugin(out(), {"--changelog", changelog.string()}).exit_code, 0);
    const auto newer = test::package_plugin(out(), {"--changelog", changelog.string(), "--version", "1.10.16"});
    ASSERT_EQ(newer.exit_code, 0) << newer.std_err;
    // The second packaging adds a directory; it does not replace the first, and each keeps its own
    // binary and manifest.
    for (const char* v : {"1.10.15", "1.10.16"}) {
        EXPECT_TRUE(fs::is_regular_file(version_dir(v) / "vyk")) << v;
        EXPECT_EQ(read_json(version_dir(v) / ".claude-plugin" / "plugin.json")["version"], v);
    }
    // After the newer version is packaged, the marketplace source points at it.
    EXPECT_EQ(read_json(out() / ".claude-plugin" / "marketplace.json")["plugins"][0]["source"], "./qel/1.10.16");
    // Packaging the older one again leaves the source at the newest.
    ASSERT_EQ(test::package_plugin(out(), {"--changelog", changelog.string()}).exit_code, 0);
    // The marketplace's version field still names 1.10.16 after 1.10.15 is packaged again.
    EXPECT_EQ(read_json(out() / ".claude-plugin" / "marketplace.json")["plugins"][0]["version"], "1.10.16");
    // A version the changelog does not describe is not packaged.
    const auto refused = test::package_plugin(out(), {"--changelog", changelog.string(), "--version", "1.10.17"});
    // The refused version exits 1, names the heading format it wanted on stderr, and creates no
    // directory.
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.std_err.find("## [1.10.17] - YYYY-MM-DD"), std::string::npos) << refused.std_err;
    EXPECT_FALSE(fs::exists(version_dir("1.10.17")));
}

}  // namespace
}  // namespace vyk
