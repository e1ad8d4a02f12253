// The fake host program that other end-to-end tests put on PATH as `claude`: its call log, its
// transcripts and its script files behave as those tests rely on.

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Puts the fake host in a private bin as both `claude` and `claude-fallback`, and points
// FAKE_CLAUDE_DIR at a folder holding its scripts and call log.
class FakeClaude : public test::HomeTest {
protected:
    FakeClaude() {
        fs::create_directories(dir());
        fs::create_directories(bin());
        // Two names for one program, so the `program` field of the call log shows which name was
        // run.
        fs::create_symlink(VYK_FAKE_CLAUDE, bin() / "claude");
        fs::create_symlink(VYK_FAKE_CLAUDE, bin() / "claude-fallback");
    }
    fs::path dir() const { return tmp() / "fake"; }
    fs::path bin() const { return tmp() / "bin"; }

    // Runs `bin/<program>` with `args`, feeding `input` on stdin.
    test::RunResult run(const std::vector<std::string>& args, const std::string& input = {},
                         const std::string& program = "claude") const {
        std::vector<std::string> argv{(bin() / program).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run(argv, input);
    }
    // Script files steer the fake's answers; they are named by kind, an optional call number and
    // an ending such as `.out`, `.rc`, `.is_error`, `.session` or `.raw`.
    void script(const std::string& name, const std::string& text) const { test::write_file(dir() / name, text); }

    // Parses each line as its own JSON value; a line that is not JSON throws.
    static std::vector<json> lines(const fs::path& p) {
        std::vector<json> out;
        std::istringstream in(test::read_file(p));
        for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
        return out;
    }
    std::vector<json> calls() const { return lines(dir() / "calls.jsonl"); }
    // Where the host keeps the transcript of session `id` started in this test's directory.
    fs::path transcript(const std::string& id) const {
        std::string project = fs::current_path().string();
        // Every character that is not a letter or digit becomes `-`, so `/tmp/a_b` gives
        // `-tmp-a-b`.
        for (auto& c : project)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
        return user_home() / ".claude" / "projects" / project / (id + ".jsonl");
    }

    static constexpr const char* kId = "0b6f3c2e-9a4d-4e1b-8f7a-2c5d9e0a1b3c";

private:
    // Set when the fixture is built and restored when it is destroyed.
    test::ScopedEnv fake_dir_{"FAKE_CLAUDE_DIR", dir().string()};
};

TEST_F(FakeClaude, InitThenResumeKeepsTranscriptAndLogsEachCall) {
    script("init.out", "ready\n");
    // An init with JSON output wraps the text of init.out, trailing newline dropped, in a success
    // result for the session.
    auto r = run({"-p", "--session-id", kId, "--output-format", "json"}, "be a psyche");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(R"({"type":"result","subtype":"success","is_error":false,"result":"ready",)") +
                         R"("session_id":")" + kId + "\"}\n");

    script("resume.out", "answer");
    // Without an output format, a resume prints resume.out byte for byte.
    r = run({"-p", "--resume", kId}, "hello");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "answer");

    const auto t = lines(transcript(kId));
    // Each call adds a user line with its stdin and an assistant line with its answer, so two
    // calls give four lines.
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0]["type"], "user");
    EXPECT_EQ(t[0]["message"]["content"], "be a psyche");
    EXPECT_EQ(t[1]["type"], "assistant");
    EXPECT_EQ(t[1]["message"]["content"][0]["text"], "ready");
    EXPECT_EQ(t[2]["message"]["content"], "hello");
    EXPECT_EQ(t[3]["message"]["content"][0]["text"], "answer");
    EXPECT_TRUE(t[0]["timestamp"].get<std::string>().ends_with("Z"));

    const auto c = calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0]["program"], "claude");
    EXPECT_EQ(c[0]["kind"], "init");
    EXPECT_EQ(c[0]["argv"], json({"-p", "--session-id", kId, "--output-format", "json"}));
    EXPECT_EQ(c[0]["cwd"], fs::current_path().string());
    EXPECT_EQ(c[0]["stdin"], "be a psyche");
    EXPECT_TRUE(c[0]["t_ns"].is_number_integer());
    // Each call's `t_ns` is no earlier than the one before it.
    EXPECT_LE(c[0]["t_ns"].get<int64_t>(), c[1]["t_ns"].get<int64_t>());
    EXPECT_EQ(c[1]["kind"], "resume");
    EXPECT_EQ(c[1]["stdin"], "hello");
}

TEST_F(FakeClaude, ResumeOfUnknownSessionAndSecondInitFail) {
    // Resuming a session that has no transcript fails and creates no transcript.
    auto r = run({"-p", "--resume", kId}, "hello");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string("No conversation found with session ID: ") + kId + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(transcript(kId)));

    ASSERT_EQ(run({"-p", "--session-id", kId}, "one").exit_code, 0);
    // A second init of the same id fails and leaves the first transcript's two lines.
    r = run({"-p", "--session-id", kId}, "two");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(kId), std::string::npos) << r.err;
    EXPECT_EQ(lines(transcript(kId)).size(), 2u);

    // An id is a file name: one that could leave the projects folder is refused.
    r = run({"-p", "--session-id", "../escape"}, "x");
    EXPECT_EQ(r.exit_code, 1);
    // Failed and refused calls are still logged, so four calls give four lines.
    EXPECT_EQ(calls().size(), 4u);
}

TEST_F(FakeClaude, NumberedScriptBeatsPlainOneForThatCallOnly) {
    // Numbers count resumes only: the init is not counted, so the first resume is number 1.
    ASSERT_EQ(run({"-p", "--session-id", kId}).exit_code, 0);
    script("resume.out", "plain");
    script("resume.2.out", "second");
    script("resume.2.rc", "3\n");
    script("resume.3.is_error", "true");
    script("resume.3.session", "other-session\n");
    script("resume.4.raw", "not json\n");

    // Resume 1 has no numbered script and uses resume.out; resume 2 takes `resume.2.out` and exit
    // 3; resume 3 marks the JSON as an error under another session, with its text still from
    // resume.out; resume 4 prints its raw file in place of JSON.
    auto r = run({"-p", "--resume", kId});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "plain");
    r = run({"-p", "--resume", kId});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "second");
    r = run({"-p", "--resume", kId, "--output-format=json"});
    EXPECT_EQ(r.exit_code, 0);
    const auto j = json::parse(r.out);
    EXPECT_EQ(j["is_error"], true);
    EXPECT_EQ(j["result"], "plain");
    EXPECT_EQ(j["session_id"], "other-session");
    r = run({"-p", "--resume", kId, "--output-format", "json"});
    EXPECT_EQ(r.out, "not json\n");
    // The transcript is kept whatever the script answers.
    EXPECT_EQ(lines(transcript(kId)).size(), 10u);
}

TEST_F(FakeClaude, PulseAndSignoffResumesUseTheirOwnScripts) {
    ASSERT_EQ(run({"-p", "--session-id", kId}).exit_code, 0);
    script("resume.out", "ordinary");
    script("resume.rc", "4");
    script("resume-pulse.out", "pulse answer");
    script("resume-final.out", "goodbye");
    script("resume-final.rc", "0");

    // A stdin that begins with `PULSE_TRIGGER` picks the pulse scripts; with no resume-pulse.rc
    // the exit code falls back to resume.rc.
    auto r = run({"-p", "--resume", kId}, "PULSE_TRIGGER (2026-05-13T07:42:25Z)\n");
    EXPECT_EQ(r.out, "pulse answer");
    EXPECT_EQ(r.exit_code, 4);  // no resume-pulse.rc: the resume's own
    // An INIT_SIGNOFF envelope, here with an upper-case `TYPE`, picks the resume-final scripts.
    r = run({"-p", "--resume", kId}, "<EVENT TYPE=\"INIT_SIGNOFF\" timestamp=\"x\">bye</EVENT>");
    EXPECT_EQ(r.out, "goodbye");
    EXPECT_EQ(r.exit_code, 0);
    // Mentioning the trigger in the middle of a message is an ordinary resume.
    r = run({"-p", "--resume", kId}, "a message mentioning PULSE_TRIGGER");
    EXPECT_EQ(r.out, "ordinary");
    EXPECT_EQ(r.exit_code, 4);
}

TEST_F(FakeClaude, EchoRunCapturesEnvironmentAndProgramName) {
    test::ScopedEnv echo("VYK_ECHO_COMMUNE", "1");
    test::ScopedEnv wrapper("VYK_UNDER_WRAPPER", "1");
    test::ScopedEnv handoff("QEL_WRAPPER_HANDOFF", "/some/state.json");
    test::ScopedEnv skip("VYK_SKIP_RESUME", std::nullopt);
    // A run with neither `--session-id` nor `--resume` under VYK_ECHO_COMMUNE is logged as kind
    // `echo` and answers `ECHO-BRIEF` under a fresh 36-character id.
    auto r = run({"-p", "--output-format", "json", "--no-session-persistence"}, "summarise", "claude-fallback");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto j = json::parse(r.out);
    EXPECT_EQ(j["result"], "ECHO-BRIEF");
    EXPECT_EQ(j["session_id"].get<std::string>().size(), 36u);

    // Input that is not UTF-8 is still logged.
    r = run({"--version"}, "a\xff");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");

    const auto c = calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0]["program"], "claude-fallback");
    EXPECT_EQ(c[0]["kind"], "echo");
    EXPECT_EQ(c[0]["VYK_ECHO_COMMUNE"], "1");
    EXPECT_EQ(c[0]["VYK_UNDER_WRAPPER"], "1");
    EXPECT_EQ(c[0]["QEL_WRAPPER_HANDOFF"], "/some/state.json");
    // Unset variables are logged as null.
    EXPECT_TRUE(c[0]["VYK_SKIP_RESUME"].is_null());
    EXPECT_TRUE(c[0]["VYK_SESSION_ID"].is_null());
    EXPECT_EQ(c[1]["kind"], "other");
    // The invalid byte is logged as the replacement character U+FFFD.
    EXPECT_EQ(c[1]["stdin"], "a\xef\xbf\xbd");
}

// Concurrent runs each log one whole line and count their calls without a gap or a repeat.
TEST_F(FakeClaude, ConcurrentCallsLogWholeLines) {
    // Scripts numbered 1 to 8 give each echo call a distinct answer.
    for (const char n : std::string("12345678")) script(std::string("echo.") + n + ".out", std::string("n") + n);
    std::vector<std::string> outs(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { outs[i] = run({"--no-session-persistence"}, std::string(10000, 'x')).out; });
    for (auto& t : threads) t.join();
    std::sort(outs.begin(), outs.end());
    // After sorting, each number appears exactly once: no gap and no repeat.
    EXPECT_EQ(outs, (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"}));
    const auto c = calls();
    ASSERT_EQ(c.size(), 8u);
    for (const auto& line : c) EXPECT_EQ(line["stdin"].get<std::string>().size(), 10000u);
}

}  // namespace
}  // namespace vyk
