/*
 * Records the misses the running test noted and, through a gtest event listener, keeps each test
 * that failed after at least one of them. Misses build up in the listener from `note_load_miss`
 * and its two wrappers and are cleared when each test starts. When a failed test ends with misses,
 * its name and first miss are printed and kept, and `load_missed_failures` returns a copy of that
 * list. A mutex guards both lists.
 */
#include "support/load_miss.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>

#include "hooks/hook_input.h"

namespace vyk::test {
namespace {

class LoadMisses : public ::testing::EmptyTestEventListener {
public:
    void note(std::string why) {
        const std::lock_guard<std::mutex> hold(mu_);
        misses_.push_back(std::move(why));
    }
    std::vector<LoadMissedFailure> failures() {
        const std::lock_guard<std::mutex> hold(mu_);
        return failures_;
    }

private:
    void OnTestStart(const ::testing::TestInfo&) override {
        const std::lock_guard<std::mutex> hold(mu_);
        misses_.clear();
    }
    // A test that passed, or failed with no miss, leaves nothing; one that failed after three
    // misses prints the count 3 and only the first.
    void OnTestEnd(const ::testing::TestInfo& info) override {
        const std::lock_guard<std::mutex> hold(mu_);
        if (!info.result()->Failed() || misses_.empty()) return;
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        std::printf("[load miss] %s failed after %zu bounded step(s) ran out of time; the first: %s\n", name.c_str(),
                    misses_.size(), misses_.front().c_str());
        std::fflush(stdout);
        failures_.push_back({name, misses_.front()});
    }

    std::mutex mu_;
    std::vector<std::string> misses_;
    std::vector<LoadMissedFailure> failures_;
};

LoadMisses& misses() {
    static LoadMisses* listener = [] {
        auto* l = new LoadMisses;  // owned by gtest's listener list
        ::testing::UnitTest::GetInstance()->listeners().Append(l);
        return l;
    }();
    return *listener;
}

// Calling `misses()` at static initialization appends the listener before any test starts, so no
// test runs without it.
const bool g_installed = (misses(), true);

}  // namespace

void note_load_miss(std::string why) { misses().note(std::move(why)); }

// Each line of `std_err` that holds both "git" and "timed out" notes its own miss, prefixed with
// `program`.
void note_git_time_outs_in(std::string_view std_err, std::string_view program) {
    std::istringstream in{std::string(std_err)};
    for (std::string line; std::getline(in, line);)
        if (line.find("git") != std::string::npos && line.find("timed out") != std::string::npos)
            note_load_miss(std::string(program) + ": " + line);
}

void note_vyk_run(const std::vector<std::string>& args, std::chrono::milliseconds elapsed, std::string_view std_err) {
    static const std::set<std::string> hooks{"hook-check",         "hook-prompt",    "hook-idle",
                                             "hook-subagent-start", "hook-subagent-stop", "session-resume",
                                             "plugin-session-start", "cleanup-session"};
    // The label is "vyk" alone for empty `args`, else "vyk" and the subcommand, such as "vyk
    // hook-idle".
    const std::string program = "vyk" + (args.empty() ? std::string() : " " + args[0]);
    note_git_time_outs_in(std_err, program);
    // Only the hook subcommands in `hooks` are held to `HOOK_BUDGET`, and a run of exactly the
    // budget counts as a miss.
    if (!args.empty() && hooks.count(args[0]) != 0 && elapsed >= HOOK_BUDGET)
        note_load_miss(program + " ran " + std::to_string(elapsed.count()) + " ms, its budget being " +
                       std::to_string(HOOK_BUDGET.count()) + " ms");
}

std::vector<LoadMissedFailure> load_missed_failures() { return misses().failures(); }

}  // namespace vyk::test
