#pragma once
// The fixture of the live-agent end-to-end tests: the fake host first on PATH as `claude`, a
// temporary host configuration, a git project as the working directory of every `vyk` run, and
// the wrappers the test started stopped (SIGTERM) and waited for at its end.

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "live/running_wrapper.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "support/git_helpers.h"
#include "support/load_miss.h"
#include "support/process_helpers.h"
#include "support/support.h"
#include "support/wrapper_stand_in.h"
#include "sys/cmdline.h"
#include "tracked/sessions_log.h"

namespace vyk::test {

class LiveE2E : public HomeTest {
protected:
    using json = nlohmann::json;

    LiveE2E() {
        fs::create_directories(fake());
        fs::create_directories(bin());
        fs::create_symlink(VYK_FAKE_CLAUDE, bin() / "claude");
        make_repo(proj());
    }
    ~LiveE2E() override {
        stop_wrappers();
        note_time_outs_in_logs();
    }

    fs::path fake() const { return tmp() / "fake"; }
    fs::path bin() const { return tmp() / "bin"; }
    fs::path proj() const { return tmp() / "proj"; }
    fs::path psyche(const std::string& self) const { return perch_dir(self + "-psyche"); }
    void script(const std::string& name, const std::string& text) const { write_file(fake() / name, text); }

    // Runs vyk in the project with `set` on top of the test's environment; remembers the wrapper
    // pids a start reports.
    RunOutcome vyk(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt,
                   const EnvList& set = {}) {
        RunOptions o;
        o.cwd = proj().string();
        o.stdin_bytes = input;
        o.set = {{"COMPUTERNAME", "testhost"}};
        o.set.insert(o.set.end(), set.begin(), set.end());
        auto r = run_vyk(args, o);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        if (!r) return {};
        static const std::regex started(R"(wrapper pid (\d+)\))");
        for (std::sregex_iterator m(r->std_out.begin(), r->std_out.end(), started), end; m != end; ++m)
            wrappers_.push_back(std::stoi((*m)[1]));
        return *r;
    }
    // `live start ID --period PERIOD`, its wrapper pid (0 when it did not start).
    pid_t start(const std::string& id, const std::string& period = "60") {
        const auto r = vyk({"live", "start", id, "--period", period});
        EXPECT_EQ(r.exit_code, 0) << r.std_err;
        std::smatch m;
        return std::regex_search(r.std_out, m, std::regex(R"(wrapper pid (\d+)\))")) ? std::stoi(m[1]) : 0;
    }

    // Whether `pid` still runs the wrapper of `self`.
    static bool runs_wrapper(pid_t pid, const std::string& self) {
        const auto argv = read_cmdline(pid);
        return pid_running(pid) && argv && argv_runs_psyche_wrapper_of(*argv, self);
    }
    // The wrapper of `self` the pid file names, when it runs.
    static std::optional<uint32_t> named_wrapper(const std::string& self = "quarn") {
        const auto pid = read_wrapper_pid_file(self);
        return pid && runs_wrapper_of(*pid, self) ? pid : std::nullopt;
    }
    // A wrapper of `self` that runs: the one the pid file names, else one the /proc scan finds.
    static std::optional<uint32_t> any_wrapper(const std::string& self = "quarn") {
        if (auto pid = named_wrapper(self)) return pid;
        return find_wrapper_process(self);
    }
    // Every wrapper of `self` still running, SIGTERM first: those a Spine or a test restarted too.
    static void end_wrappers_of(const std::string& self = "quarn") {
        for (int i = 0; i < 6; ++i) {
            const auto pid = any_wrapper(self);
            if (!pid) return;
            ::kill(static_cast<pid_t>(*pid), SIGTERM);
            if (!wait_for([&] { return !pid_running(static_cast<pid_t>(*pid)); }, std::chrono::seconds(15)))
                kill_started(static_cast<pid_t>(*pid));
        }
    }
    static bool wrapper_ends(pid_t pid) {
        return wait_for([&] { return !pid_running(pid); }, std::chrono::seconds(30));
    }

    std::vector<std::string> log_lines(const std::string& self) const {
        std::vector<std::string> out;
        std::istringstream in(read_file(psyche(self) / "wrapper.log"));
        static const std::regex stamp(R"(^\[\d\d:\d\d:\d\d\] )");
        for (std::string l; std::getline(in, l);) out.push_back(std::regex_replace(l, stamp, ""));
        return out;
    }
    // Started and past its first ready check: its inner poll runs next.
    bool wait_started(const std::string& self) const {
        return wait_for([&] {
            const auto lines = log_lines(self);
            return std::find(lines.begin(), lines.end(), "ready file exists: true") != lines.end();
        }, std::chrono::seconds(30));
    }

    // The host took generation `inits`' first run and its boot row is written: by the start, or
    // by the wrapper when the start's own wait ran out first (a slow machine).
    bool wait_boot_row(const std::string& self, size_t inits) const {
        return wait_for([&] { return calls("init").size() >= inits && !rows(self).empty(); },
                        std::chrono::seconds(30));
    }

    std::vector<json> calls(const std::string& kind) const {
        std::vector<json> out;
        std::ifstream in(fake() / "calls.jsonl");
        for (std::string l; std::getline(in, l);) {
            json j = json::parse(l, nullptr, false);
            if (!j.is_discarded() && j["kind"] == kind) out.push_back(j);
        }
        return out;
    }
    std::vector<SessionEntry> rows(const std::string& self) const {
        std::error_code ec;
        const fs::path log = agent_worktree_path(self) / "sessions.log";
        return fs::exists(log, ec) ? parse_session_lines(read_file(log)) : std::vector<SessionEntry>{};
    }
    std::vector<SpoolRow> spooled(const std::string& id) const { return peek_all(id, vykery_dir()).value(); }

    // A stand-in for the running wrapper of `self` (see `WrapperStandIn`), kept to the test's end.
    pid_t wrapper_stand_in(const std::string& self) {
        stand_ins_.push_back(std::make_unique<WrapperStandIn>(tmp() / ("stand-in-" + self), self));
        return stand_ins_.back()->pid();
    }

private:
    // The wrappers and supervisors run git too: what their logs say timed out counts as a miss.
    void note_time_outs_in_logs() const {
        std::error_code ec;
        for (fs::directory_iterator it(home() / "vykery", ec), end; !ec && it != end; it.increment(ec))
            for (const char* log : {"wrapper.log", "spine.log"})
                if (fs::is_regular_file(fs::symlink_status(it->path() / log, ec)))  // a FIFO there would block
                    note_git_time_outs_in(read_file(it->path() / log), it->path().filename().string() + "/" + log);
    }
    // SIGTERM ends a wrapper with its inner poll and host run; SIGKILL only when it does not.
    void stop_wrappers() {
        for (pid_t pid : wrappers_) {
            const auto argv = read_cmdline(pid);
            if (!pid_running(pid) || !argv || argv->size() < 2 || (*argv)[1] != "_psyche-wrapper") continue;
            ::kill(pid, SIGTERM);
            if (!wait_for([&] { return !pid_running(pid); }, std::chrono::seconds(20))) kill_started(pid);
        }
    }

    ScopedEnv fake_dir_{"FAKE_CLAUDE_DIR", fake().string()};
    ScopedEnv path_{"PATH", bin().string() + ":" + std::getenv("PATH")};
    ScopedEnv cfg_{"CLAUDE_CONFIG_DIR", (tmp() / "cfg").string()};
    std::vector<pid_t> wrappers_;
    std::vector<std::unique_ptr<WrapperStandIn>> stand_ins_;
};

}  // namespace vyk::test
