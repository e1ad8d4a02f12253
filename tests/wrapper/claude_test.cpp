/*
 * Tests the wrapper's exchange with the host program. Covered: extracting [NAME]...[/NAME] markers
 * from an answer, reading the host's JSON result into a HostRun, building init and resume argument
 * lists and session UUIDs, running the host with a time bound, and composing the init input.
 * HostRunTest puts a link to the test host first on PATH and points the host's directory variable
 * at fake(). In that directory, files such as init.out and init.sleep steer the host, and each
 * call is recorded as a line of calls.jsonl.
 */
#include "wrapper/claude.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "live/context.h"
#include "perch/paths.h"
#include "support/case_name.h"
#include "support/support.h"
#include "wrapper/control.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One marker case: the name printed for the test, the answer text, and the ordered markers
// parse_markers must return.
struct MarkerCase {
    const char* name;
    const char* answer;
    std::vector<Marker> expected;
};
// Makes gtest print only the case name for the parameter instead of dumping the struct.
void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }
class Markers : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(Markers, Parse) { EXPECT_EQ(parse_markers(GetParam().answer), GetParam().expected); }

// These cases fix the parser's rules. Only upper-case bracket names count. The first matching
// close ends a marker. Content is trimmed and dropped if it is blank. An unclosed open is skipped
// while later markers are still found. A mismatched close yields nothing. An opening tag with
// attributes, like PASSIVE_CONTEXT, is not a marker. Markers inside another marker's content stay
// as text.
INSTANTIATE_TEST_SUITE_P(
    Cases, Markers,
    ::testing::Values(
        MarkerCase{"none", "just thinking aloud", {}},
        MarkerCase{"reply_and_notify_in_order",
                   "x [NOTIFY] first [/NOTIFY] y [REPLY]second[/REPLY]",
                   {{"NOTIFY", "first"}, {"REPLY", "second"}}},
        MarkerCase{"multi_line_trimmed", "[REPLY]\n  line one\nline two\n\n[/REPLY]", {{"REPLY", "line one\nline two"}}},
        MarkerCase{"first_close_ends_it", "[REPLY]a[/REPLY]b[/REPLY]", {{"REPLY", "a"}}},
        MarkerCase{"empty_dropped", "[REPLY]   [/REPLY][NOTIFY]n[/NOTIFY]", {{"NOTIFY", "n"}}},
        MarkerCase{"unclosed_dropped_later_kept", "[REPLY]never closed [NOTIFY]n[/NOTIFY]", {{"NOTIFY", "n"}}},
        MarkerCase{"other_names_reported", "[TODO_LATER]t[/TODO_LATER]", {{"TODO_LATER", "t"}}},
        MarkerCase{"lower_case_is_no_marker", "[reply]r[/reply]", {}},
        MarkerCase{"passive_block_is_no_marker", "[PASSIVE_CONTEXT kind=\"X\"]\nx\n[/PASSIVE_CONTEXT]", {}},
        MarkerCase{"mismatched_close", "[REPLY]a[/NOTIFY]", {}},
        MarkerCase{"repeated", "[REPLY]1[/REPLY][REPLY]2[/REPLY]", {{"REPLY", "1"}, {"REPLY", "2"}}},
        MarkerCase{"inner_marker_is_content", "[REPLY]a [NOTIFY]b[/NOTIFY] c[/REPLY]",
                   {{"REPLY", "a [NOTIFY]b[/NOTIFY] c"}}}),
    test::CaseName{});

// The exit code and stdout given to read_host_result, then the expected taken flag, answer and
// session id.
struct ResultCase {
    const char* name;
    int exit_code;
    const char* out;
    bool taken;
    std::optional<std::string> answer;
    std::optional<std::string> session;
};
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }
class HostResult : public ::testing::TestWithParam<ResultCase> {};

// taken needs both exit code 0 and an explicit "is_error":false. The result text is still kept as
// the answer on failure, as the "API Error" and "x" cases show.
TEST_P(HostResult, TakenOnlyWithExitZeroAndNoError) {
    HostRun run;
    run.started = true;
    run.exit_code = GetParam().exit_code;
    read_host_result(run, GetParam().out);
    EXPECT_EQ(run.taken, GetParam().taken);
    EXPECT_EQ(run.answer, GetParam().answer);
    EXPECT_EQ(run.session_id, GetParam().session);
}

// A UUID-shaped session id used both in the result cases and as the init session for the host
// runs.
constexpr const char* kClaudeUuid = "0b6f3c2e-9a4d-4e1b-8f7a-2c5d9e0a1b3c";

// A blank result gives no answer but is still taken. A session_id that is not in UUID shape, such
// as "../x", is dropped rather than stored.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostResult,
    ::testing::Values(
        ResultCase{"answer", 0,
                   R"({"type":"result","subtype":"success","is_error":false,"result":"[REPLY]x[/REPLY]","session_id":"0b6f3c2e-9a4d-4e1b-8f7a-2c5d9e0a1b3c"})"
                   "\n",
                   true, "[REPLY]x[/REPLY]", kClaudeUuid},
        ResultCase{"blank_result_is_no_answer", 0, R"({"is_error":false,"result":" \n "})", true, std::nullopt,
                   std::nullopt},
        ResultCase{"is_error", 0, R"({"is_error":true,"result":"API Error"})", false, "API Error", std::nullopt},
        ResultCase{"exit_one", 1, R"({"is_error":false,"result":"x"})", false, "x", std::nullopt},
        ResultCase{"no_is_error", 0, R"({"result":"x"})", false, "x", std::nullopt},
        ResultCase{"not_json", 0, "plain text", false, std::nullopt, std::nullopt},
        ResultCase{"empty", 0, "", false, std::nullopt, std::nullopt},
        ResultCase{"session_not_a_uuid", 0, R"({"is_error":false,"session_id":"../x"})", true, std::nullopt,
                   std::nullopt}),
    test::CaseName{});

TEST(HostArgs, InitAndResumeAskForJson) {
    // Init names the new session with --session-id, and resume uses --resume. Both use -p with
    // JSON output.
    EXPECT_EQ(init_args("u"), (std::vector<std::string>{"-p", "--session-id", "u", "--output-format", "json"}));
    EXPECT_EQ(resume_args("u"), (std::vector<std::string>{"-p", "--resume", "u", "--output-format", "json"}));
    const std::string a = new_session_uuid(), b = new_session_uuid();
    EXPECT_TRUE(is_uuid_shape(a)) << a;
    EXPECT_NE(a, b);
    // Index 14 holds the version digit and index 19 the variant digit. So each new id must be a
    // version-4 UUID with variant 8 to b, written in lower case, and two calls must differ.
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    EXPECT_EQ(a, [&] {
        std::string l = a;
        for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return l;
    }());
}

// The fake host program first on PATH as `claude`.
class HostRunTest : public test::HomeTest {
protected:
    // The ScopedEnv members are initialised before this body runs, so PATH and the host's
    // directory variable already point into tmp(). The body then creates both directories and
    // links VYK_FAKE_CLAUDE into bin() under the host's name.
    HostRunTest() {
        fs::create_directories(fake());
        fs::create_directories(bin());
        fs::create_symlink(VYK_FAKE_CLAUDE, bin() / "claude");
    }
    fs::path fake() const { return tmp() / "fake"; }
    fs::path bin() const { return tmp() / "bin"; }
    // Returns the last call recorded in calls.jsonl. nlohmann::json::parse throws if no call was
    // recorded, because the last line is then empty.
    nlohmann::json last_call() const {
        std::istringstream in(test::read_file(fake() / "calls.jsonl"));
        std::string line, last;
        while (std::getline(in, line)) last = line;
        return nlohmann::json::parse(last);
    }

private:
    test::ScopedEnv fake_dir_{"FAKE_CLAUDE_DIR", fake().string()};
    // bin() is put ahead of the inherited PATH, so the host name resolves to the test host before
    // any installed copy.
    test::ScopedEnv path_{"PATH", bin().string() + ":" + std::getenv("PATH")};
    test::ScopedEnv cfg_{"CLAUDE_CONFIG_DIR", (tmp() / "cfg").string()};
};

TEST_F(HostRunTest, RunsInTheTrackedRootWithSkipResumeAndReadsTheResult) {
    // init.out makes the test host answer "hello". The recorded call shows that run_host ran it in
    // the psyche directory, passed the request text on stdin, and set VYK_SKIP_RESUME=1.
    test::write_file(fake() / "init.out", "hello");
    HostRequest req{"claude", init_args(kClaudeUuid), "instructions"};
    const HostRun run = run_host(req);
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_TRUE(run.taken);
    EXPECT_EQ(run.answer, "hello");
    EXPECT_EQ(run.session_id, kClaudeUuid);
    const auto call = last_call();
    EXPECT_EQ(call["cwd"], test::as_text(psyche_dir()).string());
    EXPECT_EQ(call["stdin"], "instructions");
    EXPECT_EQ(call["VYK_SKIP_RESUME"], "1");

    // Resuming an unknown session makes the test host exit with 1. The run started but was not
    // taken, and describe_failure reports only "code=1".
    const HostRun missing = run_host({"claude", resume_args("11111111-2222-4333-8444-555555555555"), "x"});
    EXPECT_TRUE(missing.started);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_FALSE(missing.taken);
    EXPECT_EQ(describe_failure(missing), "code=1");

    // A program that cannot be found gives started false rather than a failed exit code.
    const HostRun absent = run_host({"no-such-host-program", {}, ""});
    EXPECT_FALSE(absent.started);
    EXPECT_FALSE(absent.taken);
}

TEST_F(HostRunTest, ASleepingHostIsEndedAtItsBound) {
    // init.sleep keeps the host running far past the 1 s bound. run_host must end it well within
    // the 20 s check, set timed_out, and give a failure description starting with "timed out".
    test::write_file(fake() / "init.sleep", "30");
    HostRequest req{"claude", init_args(kClaudeUuid), "x"};
    req.bound = 1s;
    const auto begun = std::chrono::steady_clock::now();
    const HostRun run = run_host(req);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.timed_out);
    EXPECT_FALSE(run.taken);
    EXPECT_EQ(describe_failure(run).rfind("timed out", 0), 0u);
}

class InitInput : public test::HomeTest {};

TEST_F(InitInput, InstructionsThenStoredMemoryWithoutFrontMatterOrPulseLog) {
    // With no worktree files, the input is only the instructions. They name the agent, describe
    // the REPLY, NOTIFY, PASSIVE_CONTEXT and PULSE_TRIGGER forms, and make no mention of
    // memformat.xml.
    const std::string bare = compose_init_input("quarn");
    EXPECT_NE(bare.find("psyche of the live agent \"quarn\""), std::string::npos);
    EXPECT_NE(bare.find("[REPLY]"), std::string::npos);
    EXPECT_NE(bare.find("[NOTIFY]"), std::string::npos);
    EXPECT_NE(bare.find("\"[PASSIVE_CONTEXT kind=\""), std::string::npos);
    EXPECT_NE(bare.find("PULSE_TRIGGER"), std::string::npos);
    EXPECT_EQ(bare.find("memformat.xml"), std::string::npos);

    // Once memformat.xml and live_context.md exist, each is appended after the bare text under its
    // own heading. The context's front matter and everything from "## Pulse Log" onward are left
    // out.
    test::write_file(agent_worktree_path("quarn") / "memformat.xml", "<memformat>m</memformat>\n");
    test::write_file(ctx_md_path("quarn"),
                     "---\nmachine: \"box\"\nproject: \"p\"\n---\nBody line.\n\n## Pulse Log (gen 1)\nold pulse\n");
    const std::string full = compose_init_input("quarn");
    EXPECT_TRUE(full.starts_with(bare));
    EXPECT_EQ(full.substr(bare.size()),
              "\n## Memory format of quarn (memformat.xml)\n\n<memformat>m</memformat>\n"
              "\n## Stored context of quarn (live_context.md)\n\nBody line.\n");
}

}  // namespace
}  // namespace vyk
