#pragma once
// End-to-end runs of the host hooks: a temporary home, user home and host configuration folder, a
// project directory as the hook's working directory, the session's environment file named but not
// yet there (as the host leaves it), and the hook input on stdin as one compact JSON line.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "perch/paths.h"
#include "perch/record.h"
#include "support/process_helpers.h"
#include "support/support.h"
#include "sys/json.h"
#include "sys/proc.h"

namespace vyk::test {

// What a child of this test process takes for its host ancestor.
inline uint32_t child_host_pid() {
    ProcessTable table = read_ancestry_table(static_cast<uint32_t>(::getpid()));
    const uint32_t fake_child = 2147483646;
    table[fake_child] = ProcessInfo{static_cast<uint32_t>(::getpid()), {"vyk"}};
    return *find_host_ancestor(table, fake_child);
}

// The banners that close a block of messages in a hook's output, as the model reads them.
inline const std::string kHigh =
    "[VYK SYSTEM - HIGHEST PRIORITY] You have received vyk messages above. STOP your current task and acknowledge "
    "each message BEFORE continuing with any tool use. If you are about to spawn subagent(s), run them in the "
    "background so you remain available for incoming messages.";
inline const std::string kInfo =
    "[VYK SYSTEM] Informational vyk messages above \xE2\x80\x94 no acknowledgment needed. Continue your current task.";

inline constexpr const char* kSession = "8c1f0b2e-3d4a-4b5c-9d6e-7f8091a2b3c4";
inline constexpr const char* kPriorSession = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class HookTest : public HomeTest {
protected:
    HookTest() {
        for (const char* n : {"CLAUDE_ENV_FILE", "CLAUDE_PLUGIN_ROOT", "CLAUDE_CODE_TEAM_NAME", "VYK_ECHO_COMMUNE",
                              "VYK_SKIP_RESUME", "QEL_TRAMPOLINE_GUARD", "QEL_WRAPPER_HANDOFF"})
            env_.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
        env_.push_back(std::make_unique<ScopedEnv>("CLAUDE_CONFIG_DIR", config().string()));
        fs::create_directories(env_file().parent_path());
        fs::create_directories(project());
        // A host whose settings already hold what SessionStart mirrors into them, on a machine
        // that has seen the primer: hooks print only what the test is about.
        write_file(settings(), settings_in_step());
        write_file(home() / "primer-shown", "");
    }
    fs::path settings() const { return config() / "settings.json"; }
    // The settings' "env" naming the running vyk, as the settings sync leaves it.
    static std::string settings_in_step() {
        Json env = Json::object();
        env["VYK"] = exe();
        env["LIVE"] = exe() + " live";
        Json j = Json::object();
        j["env"] = env;
        return dump_pretty(j);
    }

    fs::path config() const { return tmp() / "config"; }
    fs::path project() const { return tmp() / "proj"; }
    fs::path env_file() const {
        return config() / "session-env" / kSession / "sessionstart-hook-0.sh";
    }
    uint32_t host() const { return child_host_pid(); }
    // The running vyk as the hook sees itself.
    static std::string exe() { return fs::canonical(vyk_binary()).string(); }

    // The host's SessionStart input for `source`, with the session `session`.
    static std::string start_input(const std::string& source, const std::string& session = kSession) {
        Json j = Json::object();
        j["session_id"] = session;
        j["transcript_path"] = "/config/projects/-proj/" + session + ".jsonl";
        j["cwd"] = "/proj";
        j["hook_event_name"] = "SessionStart";
        j["source"] = source;
        return dump_compact(j) + "\n";
    }

    // Runs `vyk args` in the project with `input` on stdin, the environment file named, and `set`;
    // a run still going after `timeout` fails the test.
    RunOutcome hook(const std::vector<std::string>& args, const std::string& input,
                    std::vector<std::pair<std::string, std::string>> set = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        RunOptions o;
        o.cwd = project().string();
        o.stdin_bytes = input;
        o.set = {{"CLAUDE_ENV_FILE", env_file().string()}};
        o.set.insert(o.set.end(), set.begin(), set.end());
        o.timeout = timeout;
        auto r = run_vyk(args, o);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        if (!r) return {};
        EXPECT_FALSE(r->timed_out);
        EXPECT_EQ(r->exit_code, 0) << r->std_err;
        return *r;
    }

private:
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace vyk::test
