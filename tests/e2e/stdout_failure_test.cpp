// Standard output that cannot be written (/dev/full): a command whose output is lost fails with
// one line on stderr; a hook still exits 0 for its host; a message that could not be printed stays
// in the spool.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "messaging/listener.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "support/case_name.h"
#include "support/perch_helpers.h"
#include "support/process_helpers.h"
#include "support/support.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFullLine = "cannot write to standard output: No space left on device\n";

// The built vyk with `args`, its stdout /dev/full, its stderr captured.
RunOutcome run_to_full(const std::vector<std::string>& args, const std::optional<std::string>& input = {}) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", test::vyk_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.stdin_bytes = input;
    o.timeout = 60s;
    auto r = run_process(argv, o);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : RunOutcome{};
}

struct FullCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    int exit_code;
    const char* err;  // the whole of stderr; nullptr: whatever it is, not a line about stdout
};
void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

class StdoutFull : public test::HomeTest, public ::testing::WithParamInterface<FullCase> {};

TEST_P(StdoutFull, LostOutputFailsTheCommandButNeverAHook) {
    test::make_perch({.id = "quarn"});
    const FullCase& c = GetParam();
    const RunOutcome r = run_to_full(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.std_err;
    if (c.err) EXPECT_EQ(r.std_err, c.err);
    else EXPECT_EQ(r.std_err.find("standard output"), std::string::npos) << r.std_err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StdoutFull,
    ::testing::Values(
        FullCase{"help", {"help"}, std::nullopt, 1, kFullLine},
        FullCase{"help_of_a_subcommand", {"send", "--help"}, std::nullopt, 1, kFullLine},
        FullCase{"version", {"--version"}, std::nullopt, 1, kFullLine},
        FullCase{"list_all", {"list", "--all"}, std::nullopt, 1, kFullLine},
        FullCase{"doctor", {"doctor"}, std::nullopt, 1, kFullLine},
        FullCase{"pick_spec", {"live", "pick-spec"}, std::nullopt, 1, kFullLine},
        // A usage error goes to stderr only: nothing is lost on stdout.
        FullCase{"usage_error", {"list", "--all", "--offline"}, std::nullopt, 2, nullptr},
        FullCase{"hook_prompt",
                 {"hook-prompt"},
                 R"({"session_id":"s1","hook_event_name":"UserPromptSubmit","prompt":"hi"})",
                 0,
                 ""},
        FullCase{"plugin_session_start",
                 {"plugin-session-start"},
                 R"({"session_id":"s1","hook_event_name":"SessionStart","source":"startup"})",
                 0,
                 ""}),
    test::CaseName{});

class StdoutFullMessages : public test::HomeTest {};

// A poll that cannot print its delivery fails and leaves the row for the next one.
TEST_F(StdoutFullMessages, PollThatCannotPrintLeavesTheMessagePending) {
    ASSERT_TRUE(spool_message("p", "me", "keep me", vykery_dir()));
    const RunOutcome r = run_to_full({"poll", "p", "--once"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.std_err, kFullLine);
    auto rows = peek_all("p", vykery_dir());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).body, "keep me");
}

// A ring's answer that cannot be printed is not taken: it stays in the asking perch's spool.
TEST_F(StdoutFullMessages, RingAnswerThatCannotBePrintedStaysInTheSpool) {
    auto carol = Listener::bind("carol", 500ms);
    ASSERT_TRUE(carol) << carol.error();
    auto ring = std::async(std::launch::async, [] { return run_to_full({"ring", "carol", "alice"}, "ping"); });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<Delivery> question;
    while (!question && std::chrono::steady_clock::now() < deadline) question = carol->blocking_until(deadline);
    ASSERT_TRUE(question);
    carol->acknowledge();
    ASSERT_TRUE(spool_message("alice", "carol", "pong", vykery_dir()));
    const RunOutcome r = ring.get();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.std_err, kFullLine);
    auto rows = peek_all("alice", vykery_dir());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).from_id, "carol");
    EXPECT_EQ(rows->at(0).body, "pong");
}

}  // namespace
}  // namespace vyk
