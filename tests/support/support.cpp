#include "support/support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <thread>
#include <vector>

#include "support/load_miss.h"
#include "sys/dir_anchor.h"
#include "tracked/git.h"

namespace vyk::test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vyk-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

HomeTest::HomeTest() {
    fs::create_directories(user_home());
    env_.push_back(std::make_unique<ScopedEnv>("QEL_HOME", home().string()));
    env_.push_back(std::make_unique<ScopedEnv>("HOME", user_home().string()));
    env_.push_back(std::make_unique<ScopedEnv>("TZ", "UTC"));
    // No test but those about a git bound (they stand in for git, see FakeBin) fails because a
    // loaded machine made git outlast one.
    env_.push_back(std::make_unique<ScopedEnv>(GIT_BOUND_FLOOR_ENV, "30000"));
    for (const char* n : {"LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "CLAUDE_CONFIG_DIR", "VYK_SESSION_ID",
                          "QEL_TRACE", "VYK_UNDER_WRAPPER", "VYK_HANDOFF_CHILD"})
        env_.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
}

fs::path as_text(const fs::path& p) { return fs::path(anchored_as_text(p.native())); }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

namespace {

// A test that fails says how long its git steps took: the store's git runs are bounded (500 ms
// for most), and on a loaded machine a step that ran out of time is the usual cause.
class GitTimingReporter : public ::testing::EmptyTestEventListener {
public:
    void record(const GitRunReport& r) {
        std::string line = std::to_string(r.elapsed.count()) + " ms of its " + std::to_string(r.bound.count()) +
                           " ms bound" + (r.timed_out ? " (timed out)" : "") + ": git";
        for (const auto& a : r.args) line += " " + (a.size() > 60 ? a.substr(0, 60) + "..." : a);
        if (r.timed_out) note_load_miss(line);
        const std::lock_guard<std::mutex> hold(mu_);
        runs_.push_back({r.elapsed, r.timed_out, std::move(line)});
    }

private:
    struct Run {
        std::chrono::milliseconds elapsed;
        bool timed_out;
        std::string line;
    };
    void OnTestStart(const ::testing::TestInfo&) override {
        const std::lock_guard<std::mutex> hold(mu_);
        runs_.clear();
    }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        std::vector<Run> runs;
        {
            const std::lock_guard<std::mutex> hold(mu_);
            runs.swap(runs_);
        }
        if (!info.result()->Failed() || runs.empty()) return;
        // Those that ran out of time first, then the slowest.
        std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
            return a.timed_out != b.timed_out ? a.timed_out : a.elapsed > b.elapsed;
        });
        std::printf("[git timing] %zu git runs in this test; the slowest:\n", runs.size());
        for (size_t i = 0; i < runs.size() && i < 5; ++i) std::printf("[git timing]   %s\n", runs[i].line.c_str());
        std::fflush(stdout);
    }

    std::mutex mu_;
    std::vector<Run> runs_;
};

// Every test runs in a fresh temporary directory of its own, removed after it: what a program
// writes relative to its working directory (a project's ".claude" folder, for one) never lands in
// the checkout the suite was started from, nor in the next test's directory.
class ScratchWorkingDirectory : public ::testing::EmptyTestEventListener {
    void OnTestProgramStart(const ::testing::UnitTest&) override {
        // Suite set-up and tear-down run between tests: they get a scratch directory too.
        base_ = make_dir("vyk-cwd-XXXXXX", fs::temp_directory_path());
        enter(base_);
    }
    void OnTestStart(const ::testing::TestInfo&) override {
        if (!base_.empty()) enter(test_ = make_dir("test-XXXXXX", base_));
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        if (test_.empty()) return;
        enter(base_);
        std::error_code ec;
        fs::remove_all(test_, ec);
        test_.clear();
    }
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        if (base_.empty()) return;
        enter(fs::temp_directory_path());
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    static fs::path make_dir(const std::string& pattern, const fs::path& parent) {
        std::string tmpl = (parent / pattern).string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return tmpl;
    }
    static void enter(const fs::path& dir) {
        std::error_code ec;
        fs::current_path(dir, ec);
        if (ec) throw std::runtime_error("cannot enter " + dir.string() + ": " + ec.message());
    }

    fs::path base_, test_;
};

const bool g_listeners_installed = [] {
    auto* reporter = new GitTimingReporter;  // owned by gtest's listener list
    ::testing::UnitTest::GetInstance()->listeners().Append(reporter);
    set_git_run_observer([reporter](const GitRunReport& r) { reporter->record(r); });
    ::testing::UnitTest::GetInstance()->listeners().Append(new ScratchWorkingDirectory);
    return true;
}();

}  // namespace

}  // namespace vyk::test
