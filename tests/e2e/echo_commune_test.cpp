// `_echo-commune` end to end: the real binary over a hand-made Self perch (a live agent whose
// record names the project and its host session) and its psyche, with the fake host program first
// on PATH as `claude`.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <regex>
#include <sstream>

#include "messaging/event.h"
#include "perch/agent_ids.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/live_e2e.h"
#include "support/perch_helpers.h"
#include "wrapper/echo_brief.h"
#include "wrapper/echo_commune.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;

// Used three ways: as Self's recorded session id, as the transcript file name, and as the session
// argument of every run.
constexpr const char* kCommuneUuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Turns stamped after 2024-04-20T08:00:00Z (1713600000): two kept, then a tool call.
const std::string kUser = R"({"type":"user","timestamp":"2024-04-20T08:00:10Z","message":{"content":"hello"}})";
// The fraction is dropped: 08:00:20.5Z is 20 s after 1713600000, which gives kReplySecond.
const std::string kReply =
    R"({"type":"assistant","timestamp":"2024-04-20T08:00:20.5Z","message":{"content":[{"type":"text","text":"hi"}]}})";
// Holds only a tool_use block, so it is left out of the excerpt. The cursor therefore ends at the
// reply's second, not at this later stamp.
const std::string kTool =
    R"({"type":"assistant","timestamp":"2024-04-20T08:00:30Z","message":{"content":[{"type":"tool_use"}]}})";
constexpr int64_t kReplySecond = 1713600020;

// Builds a live Self perch whose record carries the session id and the project directory, plus its
// psyche perch. Tests that need a different Self overwrite that perch.
class EchoCommuneE2E : public test::LiveE2E {
protected:
    EchoCommuneE2E() {
        test::PerchSpec self;
        self.id = "quarn";
        self.state = PerchState::Live;
        self.session_id = kCommuneUuid;
        self.cwd = proj().string();
        test::make_perch(self);
        test::PerchSpec psyche;
        psyche.id = "quarn-psyche";
        psyche.state = PerchState::Psyche;
        test::make_perch(psyche);
    }

    // The host program's per-project transcript folder under tmp/cfg, keyed by the encoded project
    // path.
    fs::path transcript_dir() const { return tmp() / "cfg" / "projects" / encode_project_path(proj()); }
    void write_transcript(const std::string& text) const {
        test::write_file(transcript_dir() / (std::string(kCommuneUuid) + ".jsonl"), text);
    }
    // Flags go before the three positional arguments. VYK_SESSION_ID is set so the test can check
    // that it is not passed on to the host run.
    RunOutcome echo(const std::vector<std::string>& flags = {}) {
        std::vector<std::string> args{"_echo-commune"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), {kCommuneUuid, "quarn", "quarn-psyche"});
        return vyk(args, std::nullopt, {{"VYK_SESSION_ID", "self-session"}});
    }
    // std::nullopt when no cursor has been written.
    static std::optional<int64_t> cursor() { return read_last_commune_epoch("quarn"); }
    // Names of excerpt files in the psyche directory. Every finished or ended run must leave none
    // behind.
    static std::vector<std::string> excerpt_files() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(psyche_dir()))
            if (e.path().filename().string().starts_with("echo-input-")) out.push_back(e.path().filename());
        return out;
    }
    // The envelope a brief `body` becomes, with the timestamp `delivered` carries.
    std::string expected_envelope(const std::string& delivered, const std::string& body) const {
        // The timestamp is taken from the delivered body itself, because it is stamped at
        // delivery. It must be a local time with a numeric UTC offset.
        test::ScopedEnv machine("COMPUTERNAME", "testhost");
        const auto ts = parse_event_attr(delivered, "timestamp");
        EXPECT_TRUE(ts && std::regex_match(*ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
        return compose_echo_commune("quarn-psyche", ts.value_or(""), stamp_for_dir(proj()), ECHO_COMMUNE_NOTE, body);
    }
};

TEST_F(EchoCommuneE2E, BriefsThePsycheOnTheNewTurnsAndMovesTheCursorToTheNewest) {
    // The excerpt keeps the user and reply lines and drops the tool line, so `bytes` is the size
    // of those two lines with their newlines.
    write_transcript(kUser + "\n" + kReply + "\n" + kTool + "\n");
    fs::create_directories(proj() / ".claude");
    // An empty ids file, so the run's entry for quarn can be checked afterwards.
    ASSERT_TRUE(agent_ids::write_to(proj() / ".claude" / "LIVE_AGENT_IDS.json", LiveAgentIds{}));

    const auto r = echo();
    const std::string excerpt = kUser + "\n" + kReply + "\n";
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.std_err, fmt::format("echo-commune: source=ok bytes={} lines=2 unreadable=0 host_exit=0 briefs=1\n",
                                     excerpt.size()));

    // The fake host records each call: its argv, cwd, environment, stdin and the excerpt files
    // present at the time. There is exactly one excerpt, and it is removed once the run ends.
    const auto calls = this->calls("echo");
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call["argv"], json({"-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                                  "--no-session-persistence", "--disable-slash-commands", "--allowed-tools",
                                  std::string(ECHO_ALLOWED_TOOLS), "--add-dir", test::as_text(psyche_dir()).string(), "--add-dir",
                                  transcript_dir().string()}));
    EXPECT_EQ(call["cwd"], test::as_text(psyche_dir()).string());
    EXPECT_EQ(call["VYK_ECHO_COMMUNE"], "1");
    EXPECT_TRUE(call["VYK_SESSION_ID"].is_null());
    ASSERT_EQ(call["excerpts"].size(), 1u);
    const std::string name = call["excerpts"].begin().key();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(echo-input-\d+\.jsonl)"))) << name;
    EXPECT_EQ(call["excerpts"][name], excerpt);
    EXPECT_EQ(call["stdin"], echo_request(psyche_dir() / name));
    EXPECT_TRUE(excerpt_files().empty());

    // The brief reaches only the psyche, with an empty sender.
    const auto rows = spooled("quarn-psyche");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "");
    EXPECT_EQ(rows[0].body, expected_envelope(rows[0].body, "ECHO-BRIEF"));
    EXPECT_TRUE(spooled("quarn").empty());
    EXPECT_EQ(cursor(), kReplySecond);
    const auto ids = agent_ids::read_from(proj() / ".claude" / "LIVE_AGENT_IDS.json");
    ASSERT_EQ(ids.ids.size(), 1u);
    EXPECT_EQ(ids.ids[0].id, "quarn");
    EXPECT_EQ(ids.last_used, "");

    // Nothing newer than the cursor now: no host run, nothing delivered.
    const auto again = echo();
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.std_err, "echo-commune: source=ok bytes=0 lines=0 unreadable=0 host_exit=none briefs=0\n");
    EXPECT_EQ(this->calls("echo").size(), 1u);
    EXPECT_EQ(spooled("quarn-psyche").size(), 1u);
}

// --force together with --forward-to-self makes the host's output the brief body, and Self gets
// the same envelope with the psyche as sender.
TEST_F(EchoCommuneE2E, ForwardsTheSameEnvelopeToSelfFromThePsyche) {
    write_transcript(kUser + "\n");
    script("echo.out", "line one\nline two");
    const auto r = echo({"--force", "--forward-to-self"});
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    const auto to_psyche = spooled("quarn-psyche"), to_self = spooled("quarn");
    ASSERT_EQ(to_psyche.size(), 1u);
    ASSERT_EQ(to_self.size(), 1u);
    EXPECT_EQ(to_psyche[0].body, expected_envelope(to_psyche[0].body, "line one\nline two"));
    EXPECT_EQ(to_self[0].body, to_psyche[0].body);
    EXPECT_EQ(to_self[0].from_id, "quarn-psyche");
}

// A cursor file that does not parse is read as 0, so both turns count as new. 191 is the same
// two-line excerpt size that the keep cases report.
TEST_F(EchoCommuneE2E, AnUnreadableCursorCountsAsZero) {
    write_transcript(kUser + "\n" + kReply + "\n");
    test::write_file(last_commune_epoch_path("quarn"), "garbage");
    const auto r = echo();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.std_err, "echo-commune: source=ok bytes=191 lines=2 unreadable=0 host_exit=0 briefs=1\n");
    EXPECT_EQ(cursor(), kReplySecond);
}

// One failure case: a name, the fake-host script files to set, whether a transcript exists, and
// the stderr line expected.
struct KeepCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> scripts;
    bool transcript;
    std::string line;
};
// Lets gtest show each case by its name.
void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

class EchoCommuneKeepsCursor : public EchoCommuneE2E, public ::testing::WithParamInterface<KeepCase> {};
// The cursor is preset to 1000. Each failure must exit 1, keep the cursor at 1000, spool nothing
// and leave no excerpt file.
TEST_P(EchoCommuneKeepsCursor, WhenNothingReachedThePsyche) {
    if (GetParam().transcript) write_transcript(kUser + "\n" + kReply + "\n");
    for (const auto& [name, text] : GetParam().scripts) script(name, text);
    write_last_commune_epoch("quarn", 1000);
    const auto r = echo();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.std_err, GetParam().line + "\n");
    EXPECT_EQ(cursor(), 1000);
    EXPECT_TRUE(spooled("quarn-psyche").empty());
    EXPECT_TRUE(excerpt_files().empty());
}
// The cases are: no transcript (the host never runs); a host exit code of 3; a host reply flagged
// as an error; a blank result; and output that is not JSON. In every case but the first the host
// runs and yields no brief.
INSTANTIATE_TEST_SUITE_P(
    Cases, EchoCommuneKeepsCursor,
    ::testing::Values(
        KeepCase{"missing_transcript", {}, false,
                 "echo-commune: source=missing bytes=0 lines=0 unreadable=0 host_exit=none briefs=0"},
        KeepCase{"host_failed", {{"echo.rc", "3"}}, true,
                 "echo-commune: source=ok bytes=191 lines=2 unreadable=0 host_exit=3 briefs=0"},
        KeepCase{"is_error", {{"echo.is_error", "true"}}, true,
                 "echo-commune: source=ok bytes=191 lines=2 unreadable=0 host_exit=0 briefs=0"},
        KeepCase{"blank_result", {{"echo.out", "  "}}, true,
                 "echo-commune: source=ok bytes=191 lines=2 unreadable=0 host_exit=0 briefs=0"},
        KeepCase{"not_json", {{"echo.raw", "brief without json"}}, true,
                 "echo-commune: source=ok bytes=191 lines=2 unreadable=0 host_exit=0 briefs=0"}),
    test::CaseName{});

// A turn longer than ECHO_EXCERPT_CAP does not fit, and the earlier turn is dropped along with it,
// so the excerpt is empty. The host is not run, yet the cursor still moves to 08:00:40, which is
// 1713600040.
TEST_F(EchoCommuneE2E, TurnsTheCapCutAllAwayMoveTheCursorWithoutAHostRun) {
    const std::string huge = R"({"type":"user","timestamp":"2024-04-20T08:00:40Z","message":{"content":")" +
                             std::string(ECHO_EXCERPT_CAP, 'x') + "\"}}";
    write_transcript(kUser + "\n" + huge + "\n");
    const auto r = echo();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.std_err, "echo-commune: source=ok bytes=0 lines=0 unreadable=0 host_exit=none briefs=0\n");
    EXPECT_TRUE(calls("echo").empty());
    EXPECT_EQ(cursor(), 1713600040);
}

// Remakes Self without a cwd, so its record names no project. The run fails before any host call.
TEST_F(EchoCommuneE2E, SelfWithoutAProjectDirectoryFails) {
    test::PerchSpec self;
    self.id = "quarn";
    self.state = PerchState::Live;
    test::make_perch(self);
    const auto r = echo();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.std_err, "echo-commune: Self quarn has no recorded project directory\n");
    EXPECT_TRUE(calls("echo").empty());
}

struct RefusedCase {
    const char* name;
    std::vector<std::string> args;
    std::string line;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Every file under `dir` with its size: what a refused run must leave as it was.
std::map<std::string, uintmax_t> tree(const fs::path& dir) {
    std::map<std::string, uintmax_t> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out[e.path().string()] = e.is_regular_file() ? e.file_size() : 0;
    return out;
}

class EchoCommuneRefuses : public EchoCommuneE2E, public ::testing::WithParamInterface<RefusedCase> {};
// Argument refusals exit 2, print nothing to stdout and change nothing under tmp.
TEST_P(EchoCommuneRefuses, ArgumentsThatCouldReachAnotherPath) {
    write_transcript(kUser + "\n");
    const auto before = tree(tmp());
    std::vector<std::string> args{"_echo-commune"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const auto r = vyk(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.std_err, GetParam().line + "\n");
    EXPECT_EQ(r.std_out, "");
    EXPECT_EQ(tree(tmp()), before);
}
// The session id must be a UUID, which also rejects path traversal. The Self id is validated, and
// both a `../` id and a 65-character id fail. The psyche id must be the Self id followed by
// `-psyche`.
INSTANTIATE_TEST_SUITE_P(
    Cases, EchoCommuneRefuses,
    ::testing::Values(
        RefusedCase{"bad_uuid", {"not-a-uuid", "quarn", "quarn-psyche"},
                    "_echo-commune: session id 'not-a-uuid' is not a UUID"},
        RefusedCase{"traversal", {"../../x", "quarn", "quarn-psyche"},
                    "_echo-commune: session id '../../x' is not a UUID"},
        RefusedCase{"bad_self", {kCommuneUuid, "../quarn", "../quarn-psyche"}, "INVALID_ID:../quarn"},
        RefusedCase{"long_self", {kCommuneUuid, std::string(65, 'q'), std::string(65, 'q') + "-psyche"},
                    "INVALID_ID:" + std::string(65, 'q')},
        RefusedCase{"other_psyche", {kCommuneUuid, "quarn", "skorrith-psyche"},
                    "_echo-commune: psyche id 'skorrith-psyche' is not 'quarn-psyche'"}),
    test::CaseName{});

// A run whose host run is under way in the background until the test releases it.
class EchoCommuneSerialised : public EchoCommuneE2E {
protected:
    // Writes the release file so that a host run still waiting ends when the test ends.
    ~EchoCommuneSerialised() override { release(); }
    fs::path release_file() const { return tmp() / "release"; }
    void release() const { test::write_file(release_file(), ""); }
    // The first host call waits for the release file. Waiting until that call is recorded means
    // the first run is inside its host run when this returns.
    test::Child& start_first() {
        write_transcript(kUser + "\n" + kReply + "\n");
        script("echo.1.wait", release_file().string());
        first_.emplace(test::vyk_argv({"_echo-commune", kCommuneUuid, "quarn", "quarn-psyche"}), options());
        EXPECT_TRUE(test::wait_for([&] { return calls("echo").size() == 1; }, 30s));
        return *first_;
    }
    test::ChildOptions options() const {
        test::ChildOptions o;
        o.cwd = proj();
        return o;
    }
    // Whether `pid` waits for a file lock (a blocked request in /proc/locks reads "-> FLOCK … <pid> …").
    static bool waits_for_lock(pid_t pid) {
        std::istringstream locks(test::read_file("/proc/locks"));
        const std::regex blocked("-> FLOCK +ADVISORY +WRITE +" + std::to_string(pid) + " ");
        for (std::string l; std::getline(locks, l);)
            if (std::regex_search(l, blocked)) return true;
        return false;
    }
    std::optional<test::Child> first_;
};

// A run without --force that meets a run already under way exits 0 at once and says it skipped.
// Only the first run's host call and brief exist.
TEST_F(EchoCommuneSerialised, ACadenceRunGivesWayToARunUnderWay) {
    auto& first = start_first();
    const auto second = echo();
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.std_err, "echo-commune: another echo commune of quarn is running; skipping\n");
    release();
    EXPECT_EQ(first.wait(30s), 0) << first.err();
    EXPECT_EQ(calls("echo").size(), 1u);
    EXPECT_EQ(spooled("quarn-psyche").size(), 1u);
}

// A --force run blocks on the lock until the first run ends. By then the cursor is at
// kReplySecond, so it finds no new turns.
TEST_F(EchoCommuneSerialised, AForcedRunWaitsAndFindsNothingLeft) {
    auto& first = start_first();
    test::Child second(test::vyk_argv({"_echo-commune", "--force", kCommuneUuid, "quarn", "quarn-psyche"}), options());
    EXPECT_TRUE(test::wait_for([&] { return waits_for_lock(second.pid()); }, 30s));
    release();
    EXPECT_EQ(first.wait(30s), 0) << first.err();
    EXPECT_EQ(second.wait(30s), 0);
    EXPECT_EQ(second.err(), "echo-commune: source=ok bytes=0 lines=0 unreadable=0 host_exit=none briefs=0\n");
    EXPECT_EQ(calls("echo").size(), 1u);
    EXPECT_EQ(spooled("quarn-psyche").size(), 1u);
    EXPECT_EQ(cursor(), kReplySecond);
}

// A cursor that someone else moved later during the run is kept. The run does not bring it back
// down to kReplySecond.
TEST_F(EchoCommuneSerialised, ACommuneDuringTheRunKeepsItsLaterCursor) {
    auto& first = start_first();
    write_last_commune_epoch("quarn", 1900000000);
    release();
    EXPECT_EQ(first.wait(30s), 0) << first.err();
    EXPECT_EQ(spooled("quarn-psyche").size(), 1u);
    EXPECT_EQ(cursor(), 1900000000);
}

// SIGTERM during the host run exits 1 and removes the excerpt. Nothing is spooled, and no cursor
// file is written.
TEST_F(EchoCommuneSerialised, SigtermEndsTheHostRunAndRemovesTheExcerpt) {
    auto& first = start_first();
    EXPECT_EQ(excerpt_files().size(), 1u);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(30s), 1);
    EXPECT_TRUE(excerpt_files().empty());
    EXPECT_TRUE(spooled("quarn-psyche").empty());
    EXPECT_EQ(cursor(), std::nullopt);
}

}  // namespace
}  // namespace vyk
