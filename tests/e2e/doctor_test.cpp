// `vyk doctor [--fix]` through the built binary: one line per check, the stale perches and
// registry rows it finds and fixes, the plugin install, the tracked store with real git.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "perch/registry.h"
#include "support/perch_helpers.h"
#include "support/process_helpers.h"
#include "sys/sqlite.h"
#include "tracked/tracked.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::kDeadPid;
using test::make_perch;

// Each test runs with CLAUDE_CONFIG_DIR pointing at `config` under tmp, so the plugin check reads
// the `plugins/installed_plugins.json` that PluginInstallAndTrackedStore writes there.
class Doctor : public test::HomeTest {
protected:
    // The ScopedEnv lasts as long as the fixture, so every doctor run within one test sees the
    // same config directory.
    Doctor() : config_("CLAUDE_CONFIG_DIR", (tmp() / "config").string()) {}
    // Prepends "doctor" to `args` and runs the built binary. If the launch fails, EXPECT_TRUE
    // records a failure and an empty RunOutcome is returned, so the test goes on to its own
    // checks.
    RunOutcome doctor(const std::vector<std::string>& args = {}, RunOptions o = {}) {
        std::vector<std::string> argv{"doctor"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = test::run_vyk(argv, o);
        EXPECT_TRUE(r);
        return r ? *r : RunOutcome{};
    }
    void registry_row(const std::string& id, int64_t pid) const {
        auto db = open_registry(vykery_dir());
        ASSERT_TRUE(db);
        auto st = sql::Stmt::prepare(*db, "INSERT OR REPLACE INTO agents VALUES (?1, '127.0.0.1:1', ?2, 'x')");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, id).bind(2, pid).run());
    }
    test::ScopedEnv config_;
};

// On an untouched home the three checks print in a fixed order: home, plugin, tracked. A Warn
// still leaves the exit code at 0; only a Fail raises it.
TEST_F(Doctor, FreshHomeReportsEachCheckOnItsLine) {
    const auto r = doctor();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.std_out, "[Pass] home: " + home().string() + "\n"
                         "[Warn] plugin: not installed as a plugin\n"
                         "[Pass] tracked: not yet initialized (will auto-init on first commune/signoff)\n");
    EXPECT_EQ(r.std_err, "");
}

// Three perches cover three cases: ready with a dead pid, ready with this process's pid, and
// offline. Both registry rows follow the same pattern. Only the dead-pid entries are reported, and
// a run without --fix must leave the stale ready file in place.
TEST_F(Doctor, StalePerchesAndRegistryRowsAreFixedOnlyWithFix) {
    make_perch({.id = "stale", .pid = kDeadPid});  // ready, but its process is gone
    make_perch({.id = "alive"});                  // this test's own pid
    make_perch({.id = "stopped", .online = false});
    registry_row("gone", kDeadPid);
    registry_row("alive", ::getpid());
    const std::string stale_perch = "perch:stale: ready, but its process 2147483647 is gone";
    const std::string stale_row = "registry:gone: 127.0.0.1:1 recorded for process 2147483647, which is gone";

    auto r = doctor();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.std_out.find("[Warn] " + stale_perch + " (run --fix to soft-stop)\n"), std::string::npos) << r.std_out;
    EXPECT_NE(r.std_out.find("[Warn] " + stale_row + " (run --fix to delete)\n"), std::string::npos) << r.std_out;
    // Healthy or stopped entries produce no line at all, not even a Pass.
    for (const char* quiet : {"perch:alive", "perch:stopped", "registry:alive"})
        EXPECT_EQ(r.std_out.find(quiet), std::string::npos) << quiet;
    EXPECT_TRUE(fs::exists(ready_file("stale")));

    // With --fix, soft-stopping removes the ready file but keeps the info file. The stale row is
    // deleted, and the live perch and row stay as they were.
    r = doctor({"--fix"});
    EXPECT_NE(r.std_out.find("[Pass] " + stale_perch + " -- soft-stopped\n"), std::string::npos) << r.std_out;
    EXPECT_NE(r.std_out.find("[Pass] " + stale_row + " -- deleted\n"), std::string::npos) << r.std_out;
    EXPECT_FALSE(fs::exists(ready_file("stale")));
    EXPECT_TRUE(fs::exists(info_file("stale")));
    EXPECT_TRUE(fs::exists(ready_file("alive")));
    EXPECT_EQ(lookup_address("gone", vykery_dir()), std::nullopt);
    EXPECT_TRUE(lookup_address("alive", vykery_dir()).has_value());
    // A run after the fix finds nothing, so neither prefix appears.
    r = doctor();
    EXPECT_EQ(r.std_out.find("perch:"), std::string::npos) << r.std_out;
    EXPECT_EQ(r.std_out.find("registry:"), std::string::npos) << r.std_out;
}

// installed_plugins.json names an install path. A `vyk` there that is not executable still counts
// as not installed. After chmod 0755 the check passes and prints the path. ensure_agent_worktree
// sets up the seed store and an agent worktree, which adds a per-agent tracked line.
TEST_F(Doctor, PluginInstallAndTrackedStore) {
    const fs::path install = tmp() / "config" / "plugins" / "cache" / "dravet" / "qel" / "1.10.15";
    test::write_file(tmp() / "config" / "plugins" / "installed_plugins.json",
                     R"({"version":2,"plugins":{"qel@dravet":[{"scope":"user","installPath":")" + install.string() +
                         R"("}]}})");
    test::write_file(install / "vyk", "#!/bin/sh\n");
    EXPECT_NE(doctor().std_out.find("[Warn] plugin: not installed as a plugin\n"), std::string::npos);  // not executable
    ::chmod((install / "vyk").c_str(), 0755);
    ASSERT_TRUE(ensure_agent_worktree("quarn"));
    const auto r = doctor();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.std_out.find("[Pass] plugin: " + install.string() + "\n"), std::string::npos) << r.std_out;
    EXPECT_NE(r.std_out.find("[Pass] tracked: seed initialized at " + test::as_text(seed_path()).string() + "\n"), std::string::npos);
    EXPECT_NE(r.std_out.find("[Pass] tracked:agent:quarn: quarn \u2192 a-quarn \u2192 clean\n"), std::string::npos);
}

// Any Fail makes the exit code 1. A PATH that names a directory with nothing in it hides git from
// the tracked check.
TEST_F(Doctor, AFailedCheckMakesTheExitCodeOne) {
    RunOptions no_git;
    no_git.set = {{"PATH", (tmp() / "empty-path").string()}};
    ASSERT_TRUE(ensure_agent_worktree("quarn"));
    auto r = doctor({}, no_git);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.std_out.find("[Fail] tracked: git missing -- tracked-dir not versioned (commune/signoff still "
                             "functional)\n"),
              std::string::npos)
        << r.std_out;

    // QEL_HOME names a regular file, so the home check fails first. The plugin check still runs,
    // but the tracked check is skipped entirely, leaving no "tracked" text.
    test::write_file(tmp() / "home-file", "not a directory");
    RunOptions no_home;
    no_home.set = {{"QEL_HOME", (tmp() / "home-file").string()}};
    r = doctor({}, no_home);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.std_out.starts_with("[Fail] home: ")) << r.std_out;
    EXPECT_NE(r.std_out.find("\n[Warn] plugin: not installed as a plugin\n"), std::string::npos) << r.std_out;
    EXPECT_EQ(r.std_out.find("tracked"), std::string::npos);
}

}  // namespace
}  // namespace vyk
