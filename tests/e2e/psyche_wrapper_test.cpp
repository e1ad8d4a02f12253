// The psyche wrapper end to end: the real binary runs `_psyche-wrapper quarn 3 1 …` on a psyche
// perch made by hand, with the fake host program first on PATH as `claude` and `claude-fallback`.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "live/running_wrapper.h"
#include "messaging/deliver.h"
#include "messaging/inflight.h"
#include "messaging/pulse.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/perch_helpers.h"
#include "support/support.h"
#include "sys/fd.h"
#include "sys/proc.h"
#include "sys/time.h"
#include "tracked/sessions_log.h"
#include "perch/wrapper_state.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPsycheSession = "quarn-psyche-1-00-00";
constexpr const char* kSignoff =
    R"(<EVENT type="init_signoff" timestamp="2026-05-16 00:52:00 PT" machine="m" project="p">Signoff initiated by Self</EVENT>)";
constexpr const char* kOldUuid = "e0616fa0-1234-4678-9abc-deadbeefcafe";

// The NUL-separated entries of a /proc file (cmdline, environ).
// /proc files of a process that ends meanwhile fail to read (streams would throw): read as empty.
std::string proc_text(const fs::path& p) {
    FileRead r = read_whole_file(p.c_str());
    return r.error ? std::string() : std::move(r.bytes);
}

// Each NUL ends one entry and bytes after the last NUL are dropped, so "a\0b\0" gives {"a", "b"},
// two NULs in a row give an empty entry, and an unreadable file gives an empty vector.
std::vector<std::string> nul_split(const fs::path& p) {
    const std::string all = proc_text(p);
    std::vector<std::string> out;
    std::string cur;
    for (char c : all) {
        // std::exchange hands the collected entry over and leaves `cur` empty for the next one in
        // a single step.
        if (c == '\0') out.push_back(std::exchange(cur, {}));
        else cur += c;
    }
    return out;
}
std::vector<std::string> cmdline_of(pid_t pid) { return nul_split("/proc/" + std::to_string(pid) + "/cmdline"); }

// The children of `parent` whose command line runs "poll".
std::vector<pid_t> polls_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const pid_t pid : test::children_of(parent)) {
        const auto argv = cmdline_of(pid);
        if (argv.size() > 1 && argv[1] == "poll") out.push_back(pid);
    }
    return out;
}

// `cond` within a deadline generous enough for a sanitizer build on a loaded machine: it only
// matters when the test fails.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    return test::wait_for(cond, deadline);
}

// Whether `pid` is there and no zombie.
bool pid_alive(pid_t pid) {
    // A process that has ended but is not yet reaped keeps its stat file with state 'Z', so the
    // state letter is checked rather than only whether the file can be read.
    const auto parsed = parse_proc_stat(proc_text("/proc/" + std::to_string(pid) + "/stat"));
    return parsed && parsed->state != 'Z' && parsed->state != 'X';
}

// Builds one psyche perch per test: the fake host's work directory, a bin directory whose `claude`
// and `claude-fallback` both point at the fake, the psyche perch, and a live Self perch. The
// environment members below are initialised before this constructor runs, so PATH already starts
// with bin() when the wrapper is launched.
class PsycheWrapperE2E : public test::HomeTest {
protected:
    PsycheWrapperE2E() {
        fs::create_directories(fake());
        fs::create_directories(bin());
        // Both names point at one fake executable; the "program" field of each recorded call still
        // tells which name was run, and that is how the fallback tests tell the two hosts apart.
        fs::create_symlink(VYK_FAKE_CLAUDE, bin() / "claude");
        fs::create_symlink(VYK_FAKE_CLAUDE, bin() / "claude-fallback");
        test::PerchSpec spec;
        spec.id = "quarn-psyche";
        spec.state = PerchState::Psyche;
        test::make_perch(spec);
        // Self, alive as long as this test runs: the orphan check leaves the wrapper alone.
        test::make_perch({.id = "quarn", .state = PerchState::Live});
    }
    // wait(0ms) yields nothing while the wrapper still runs; only then is it stopped, with up to
    // 15 s for it to end before the temporary home goes away.
    ~PsycheWrapperE2E() override {
        if (wrapper_ && !wrapper_->wait(0ms)) {
            wrapper_->signal(SIGTERM);  // ends its inner poll with it
            wrapper_->wait(15s);
        }
    }

    fs::path fake() const { return tmp() / "fake"; }
    fs::path bin() const { return tmp() / "bin"; }
    fs::path perch() const { return perch_dir("quarn-psyche"); }
    fs::path ready() const { return perch() / "ready"; }
    fs::path state_file() const { return perch() / "wrapper-state.json"; }
    void script(const std::string& name, const std::string& text) const { test::write_file(fake() / name, text); }

    // Runs `_psyche-wrapper quarn <period> 1 <session>`, where `period` becomes the inner poll's
    // --pulse-interval in seconds. emplace drops any earlier Child, so each test has at most one
    // wrapper in hand, and `env` adds to the environment set by the members below.
    test::Child& start(const std::string& period = "3", const test::EnvSet& env = {}) {
        test::ChildOptions options;
        options.env = env;
        wrapper_.emplace(test::vyk_argv({"_psyche-wrapper", "quarn", period, "1", kPsycheSession}), options);
        return *wrapper_;
    }
    test::Child& wrapper() { return *wrapper_; }

    // The log's lines without their "[HH:MM:SS] " stamps.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        std::istringstream in(test::read_file(perch() / "wrapper.log"));
        // Anchored at the start of the line, so only a leading stamp is removed and a bracketed
        // time later in a line stays.
        static const std::regex stamp(R"(^\[\d\d:\d\d:\d\d\] )");
        for (std::string l; std::getline(in, l);) out.push_back(std::regex_replace(l, stamp, ""));
        return out;
    }
    bool has_line(const std::string& line) const {
        const auto lines = log_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Counts by prefix, because many log lines end in counters or ids that the tests do not pin
    // down.
    size_t count_lines(const std::string& prefix) const {
        const auto lines = log_lines();
        return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
    }
    bool wait_line(const std::string& line, std::chrono::milliseconds t = 30s) const {
        return eventually([&] { return has_line(line); }, t);
    }
    bool wait_prefix(const std::string& prefix, size_t n = 1, std::chrono::milliseconds t = 30s) const {
        return eventually([&] { return count_lines(prefix) >= n; }, t);
    }
    std::string log_dump() const { return test::read_file(perch() / "wrapper.log"); }

    // Reads the fake host's call log again on each call. A line that does not parse yields a
    // discarded value and is skipped instead of throwing, so a line caught half written is
    // ignored. An empty `kind` keeps every call.
    std::vector<json> calls(const std::string& kind = "") const {
        std::vector<json> out;
        std::istringstream in(test::read_file(fake() / "calls.jsonl"));
        for (std::string l; std::getline(in, l);) {
            json j = json::parse(l, nullptr, false);
            if (!j.is_discarded() && (kind.empty() || j["kind"] == kind)) out.push_back(j);
        }
        return out;
    }
    bool wait_calls(const std::string& kind, size_t n, std::chrono::milliseconds t = 30s) const {
        return eventually([&] { return calls(kind).size() >= n; }, t);
    }
    // The init argv is {"-p", "--session-id", <uuid>, …}, so index 2 holds the session id; at(0)
    // throws if no init has been recorded yet.
    std::string uuid() const { return calls("init").at(0)["argv"][2].get<std::string>(); }
    // The first resume call whose standard input begins with `head`.
    std::optional<json> resume_of(const std::string& head) const {
        for (const auto& c : calls("resume"))
            if (c["stdin"].get<std::string>().starts_with(head)) return c;
        return std::nullopt;
    }
    // value() throws when the spool cannot be read, which fails the calling test instead of
    // passing it an empty list.
    std::vector<SpoolRow> spooled(const std::string& id) const { return peek_all(id, vykery_dir()).value(); }
    // Being an ASSERT inside a void helper, a failed delivery returns only from this helper; the
    // calling test then goes on and fails on what it waits for next.
    void send(const std::string& from, const std::string& body) const {
        ASSERT_NE(deliver_body_reported("quarn-psyche", from, body).path, DeliveryPath::failed);
    }
    // Started and past its first ready check.
    void wait_started() {
        // "ready file exists: true" is logged inside the first poll iteration, after init_session,
        // so once it appears the session is published and polling has begun.
        ASSERT_TRUE(wait_line("ready file exists: true")) << log_dump() << wrapper_->err();
    }

private:
    // The fake host reads its per-step scripts from this directory and appends each call it
    // receives to calls.jsonl there.
    test::ScopedEnv fake_dir_{"FAKE_CLAUDE_DIR", fake().string()};
    test::ScopedEnv path_{"PATH", bin().string() + ":" + std::getenv("PATH")};
    // Session transcripts are looked up under <config>/projects/<project>/<uuid>.jsonl; the tests
    // create such files beneath this directory.
    test::ScopedEnv cfg_{"CLAUDE_CONFIG_DIR", (tmp() / "cfg").string()};
    // Names the host that pulse recovery tier 2 switches to.
    test::ScopedEnv fallback_{"VYK_FALLBACK_HOST", "claude-fallback"};
    // Empty until start(), which lets the destructor skip tests that never launched a wrapper.
    std::optional<test::Child> wrapper_;
};

TEST_F(PsycheWrapperE2E, StartPublishesTheSessionBeforeItsInitEndsThenPolls) {
    // The init run goes on until the test has seen the session published.
    script("init.wait", (tmp() / "init-may-end").string());
    start("3", {{"VYK_SESSION_ID", "self-session"}});
    ASSERT_TRUE(wait_calls("init", 1));
    const std::string id = uuid();
    ASSERT_TRUE(eventually([&] { return fs::exists(state_file()); }));
    // The state file exists while init still runs, so the session is published before init_session
    // reports it started.
    EXPECT_FALSE(has_line("init_session: session " + id + " started"));  // the run still waits
    test::write_file(tmp() / "init-may-end", "");
    const std::string text = test::read_file(state_file());
    // Matches the exact bytes: two-space indent, this key order, gen 1 for a first launch, and an
    // integer epoch.
    const std::regex form("\\{\n  \"session_uuid\": \"" + id + "\",\n  \"gen\": 1,\n  \"last_fresh_launch_epoch\": (\\d+)\n\\}");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, form)) << text;
    // The launch epoch is taken while the test runs, so it lies within 5 s of now.
    EXPECT_NEAR(std::stod(m[1]), static_cast<double>(now_epoch_secs()), 5.0);

    wait_started();
    const auto inits = calls("init");
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0]["program"], "claude");
    EXPECT_EQ(inits[0]["argv"], json({"-p", "--session-id", id, "--output-format", "json"}));
    EXPECT_EQ(inits[0]["cwd"], test::as_text(psyche_dir()).string());
    EXPECT_EQ(inits[0]["VYK_SKIP_RESUME"], "1");
    // The wrapper was started with VYK_SESSION_ID set; the init call's environment lacks it, as it
    // lacks the two wrapper flags below.
    EXPECT_EQ(inits[0]["VYK_SESSION_ID"], nullptr);  // Self's session id never reaches the psyche
    EXPECT_EQ(inits[0]["QEL_WRAPPER_HANDOFF"], nullptr);
    EXPECT_EQ(inits[0]["VYK_UNDER_WRAPPER"], nullptr);
    EXPECT_TRUE(inits[0]["stdin"].get<std::string>().starts_with("You are the psyche of the live agent \"quarn\""));
    const auto lines = log_lines();
    ASSERT_GE(lines.size(), 5u);
    // The first five lines in this order show init finishing before poll iteration 1 starts.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              (std::vector<std::string>{"wrapper started gen=1 session=quarn-psyche-1-00-00 handoff_hydrated=false",
                                        "init_session: starting session " + id + " (attempt 1/3)",
                                        "init_session: session " + id + " started", "poll iteration 1 starting",
                                        "ready file exists: true"}));
}

// The host may name the session anew in its result: the wrapper follows and republishes it.
TEST_F(PsycheWrapperE2E, SessionIdChangedByTheHostIsAdopted) {
    constexpr const char* kNew = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    // The project name is the psyche directory's path with each non-alphanumeric byte turned into
    // '-', so "/tmp/a.b" becomes "-tmp-a-b"; the transcript for the new id is placed there.
    std::string project = test::as_text(psyche_dir()).string();
    for (auto& c : project)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    test::write_file(tmp() / "cfg" / "projects" / project / (std::string(kNew) + ".jsonl"), "{}\n");
    // The fake's init reports this id in its result in place of the one it was given.
    script("init.session", kNew);
    start();
    ASSERT_TRUE(wait_calls("resume", 1)) << log_dump();
    EXPECT_TRUE(has_line("host session id changed: " + uuid() + " -> " + kNew));
    EXPECT_EQ(calls("resume")[0]["argv"][2], kNew);
    EXPECT_EQ(read_wrapper_state("quarn-psyche")->session_uuid, kNew);
}

TEST_F(PsycheWrapperE2E, MessageIsResumedAndItsMarkersDelivered) {
    // The blank REPLY brings no row, so alice gets r1 and r2 only; NOTIFY goes to Self; ODD is
    // logged as unknown. The empty pulse output keeps pulse runs from adding rows.
    script("resume.out", "[NOTIFY] n [/NOTIFY] [ODD]x[/ODD] [REPLY]  [/REPLY] [REPLY]r1[/REPLY] thinking [REPLY]r2[/REPLY]");
    script("resume-pulse.out", "");
    start();
    wait_started();
    send("alice", "ping");
    ASSERT_TRUE(eventually([&] { return spooled("alice").size() == 2; })) << log_dump();
    const auto call = resume_of("<EVENT type=\"msg\" from=\"alice\">ping</EVENT>");
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["argv"], json({"-p", "--resume", uuid(), "--output-format", "json"}));
    EXPECT_EQ((*call)["cwd"], test::as_text(psyche_dir()).string());
    const auto alice = spooled("alice");
    EXPECT_EQ(alice[0].body, "r1");
    EXPECT_EQ(alice[1].body, "r2");
    EXPECT_EQ(alice[0].from_id, "quarn-psyche");
    ASSERT_TRUE(eventually([&] { return spooled("quarn").size() == 1; }));
    EXPECT_EQ(spooled("quarn")[0].body, "n");
    const auto lines = log_lines();
    // Log index of a line, or lines.size() when it is missing; the comparisons below therefore
    // also require each line to be present.
    const auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    EXPECT_LT(at("[MARKER] NOTIFY to quarn: 1 chars"), at("[MARKER] unknown marker type: ODD"));
    EXPECT_LT(at("[MARKER] unknown marker type: ODD"), at("[MARKER] REPLY to alice: 2 chars"));
    // Only checks that the REPLY line was found at all.
    EXPECT_LT(at("[MARKER] REPLY to alice: 2 chars"), static_cast<long>(lines.size()));
    // The taken fresh start wrote the session's "boot" row, the taken resume its "pulse" row.
    const auto rows = parse_session_lines(test::read_file(agent_worktree_path("quarn") / "sessions.log"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].session_uuid, uuid());
    EXPECT_EQ(rows[0].trigger, "boot");
    EXPECT_EQ(rows[1].session_uuid, uuid());
    EXPECT_EQ(rows[1].trigger, "pulse");
}

struct SenderCase {
    const char* name;
    const char* from;  // "" sends anonymously
    const char* reply_target;
};
// Lets gtest print a case by its name alone.
void PrintTo(const SenderCase& c, std::ostream* os) { *os << c.name; }
class ReplyTargets : public PsycheWrapperE2E, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(ReplyTargets, ReplyGoesToTheSenderUnlessItIsNoneOrThePsycheItself) {
    script("resume.out", "[REPLY]answer[/REPLY]");
    start();
    wait_started();
    send(GetParam().from, "question");
    ASSERT_TRUE(eventually([&] { return spooled(GetParam().reply_target).size() == 1; })) << log_dump();
    EXPECT_EQ(spooled(GetParam().reply_target)[0].body, "answer");
    // "answer" has 6 characters, hence "6 chars".
    EXPECT_TRUE(wait_line(std::string("[MARKER] REPLY to ") + GetParam().reply_target + ": 6 chars"));
}

INSTANTIATE_TEST_SUITE_P(Senders, ReplyTargets,
                         ::testing::Values(SenderCase{"named", "alice", "alice"}, SenderCase{"anonymous", "", "quarn"},
                                           // An echo brief carries the psyche's own id as its sender.
                                           SenderCase{"own_psyche", "quarn-psyche", "quarn"}),
                         test::CaseName{});

TEST_F(PsycheWrapperE2E, PassiveContextFollowsTheMessageWithQuotedReminders) {
    // Of the two reminders, only the one still ahead (now + 3600) is listed; the one 60 s past is
    // left out.
    const int64_t later = now_epoch_secs() + 3600;
    test::write_file(pulse_file_for("quarn"),
                     "[{\"epoch\":" + std::to_string(now_epoch_secs() - 60) + ",\"message\":\"old\"},{\"epoch\":" +
                         std::to_string(later) +
                         R"(,"message":"q\" b\\ t\t n\u0000 e\u0301 z\u200b caf\u00e9"}])");
    start();
    wait_started();
    send("alice", "ping");
    ASSERT_TRUE(eventually([&] { return resume_of("<EVENT type=\"msg\"").has_value(); })) << log_dump();
    EXPECT_EQ((*resume_of("<EVENT type=\"msg\""))["stdin"],
              "<EVENT type=\"msg\" from=\"alice\">ping</EVENT>\n\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n"
              "  epoch " + std::to_string(later) + ": \"q\\\" b\\\\ t\\t n\\0 e\\u{301} z\\u{200b} caf\xc3\xa9\"\n"
              "File path: " + test::as_text(pulse_file_for("quarn")).string() + "\n[/PASSIVE_CONTEXT]\n");
}

// With no script the fake's pulse resume exits normally with no markers, and the wrapper treats
// that as a taken pulse.
TEST_F(PsycheWrapperE2E, QuietPulseIsAnAnswerAndStartsNoRecovery) {
    start();
    wait_started();
    ASSERT_TRUE(wait_calls("resume", 2)) << log_dump();
    const auto pulses = calls("resume");
    EXPECT_TRUE(pulses[0]["stdin"].get<std::string>().starts_with("PULSE_TRIGGER ("));
    EXPECT_TRUE(wait_prefix("poll iteration 3 starting"));
    EXPECT_EQ(count_lines("pulse recovery"), 0u) << log_dump();
    EXPECT_EQ(count_lines("resume failed"), 0u);
}

TEST_F(PsycheWrapperE2E, PulseNotTakenRecoversByTheFallbackHostWhichThenStays) {
    // The step numbers count resume calls, so the first two resumes exit with code 1 and later
    // ones use the default.
    script("resume.1.rc", "1");  // the first pulse
    script("resume.2.rc", "1");  // tier 1: the same resume again
    start();
    wait_started();
    // Four calls: the failed pulse, tier 1's identical retry, tier 2 on the fallback host, and one
    // later run; 60 s allows for the extra passes.
    ASSERT_TRUE(wait_calls("resume", 4, 60s)) << log_dump();
    const auto r = calls("resume");
    EXPECT_EQ(r[0]["program"], "claude");
    EXPECT_EQ(r[1]["program"], "claude");
    EXPECT_EQ(r[1]["stdin"], r[0]["stdin"]);
    EXPECT_EQ(r[2]["program"], "claude-fallback");
    EXPECT_EQ(r[2]["argv"], r[0]["argv"]);
    EXPECT_EQ(r[3]["program"], "claude-fallback");  // later runs stay with the fallback
    EXPECT_TRUE(has_line("pulse recovery tier 1: resuming the pulse again"));
    EXPECT_TRUE(has_line("pulse recovery tier 2: claude-fallback"));
    EXPECT_TRUE(has_line("pulse recovery tier 2 succeeded; cli_binary=claude-fallback"));
}

TEST_F(PsycheWrapperE2E, RemovedReadyMarkerEndsTheWrapperAndKeepsTheRecord) {
    start();
    wait_started();
    // The pid file names another process, so the wrapper leaves it on exit; contrast the SIGTERM
    // test, where it names the wrapper and is removed.
    test::write_file(psyche_wrapper_pid_file("quarn"), "12345");  // not ours: kept
    fs::remove(ready());
    EXPECT_EQ(wrapper().wait(30s), 0) << log_dump();
    EXPECT_TRUE(fs::exists(perch() / "info.json"));
    EXPECT_TRUE(fs::exists(state_file()));
    EXPECT_EQ(test::read_file(psyche_wrapper_pid_file("quarn")), "12345");
}

// An inner poll ended from outside prints nothing: three in a row end the loop, fewer do not.
TEST_F(PsycheWrapperE2E, ThreeKilledPollsInARowEndTheLoopButAMessageBetweenResetsTheCount) {
    // A 60 s pulse period keeps each poll blocked, so only the kills here end them.
    start("60");
    wait_started();
    pid_t last = 0;
    // Waits for exactly one poll child that differs from the last one killed, so a poll already
    // killed but not yet reaped is never counted twice.
    const auto kill_next_poll = [&] {
        pid_t poll = 0;
        ASSERT_TRUE(eventually([&] {
            const auto p = polls_of(wrapper().pid());
            if (p.size() == 1 && p[0] != last) poll = p[0];
            return poll != 0;
        })) << log_dump();
        last = poll;
        ::kill(poll, SIGKILL);  // a child of the wrapper this test started
    };
    kill_next_poll();
    ASSERT_TRUE(wait_prefix("poll returned empty stdout (consecutive_empty=1/3")) << log_dump();
    // A delivered message sets the count back to zero, so the two kills that follow reach only
    // 2/3.
    send("alice", "between");
    ASSERT_TRUE(eventually([&] { return resume_of("<EVENT type=\"msg\" from=\"alice\">between").has_value(); }))
        << log_dump();
    kill_next_poll();
    kill_next_poll();
    ASSERT_TRUE(wait_prefix("poll returned empty stdout (consecutive_empty=2/3")) << log_dump();
    // At 2/3 the wrapper is still running; only the third kill in a row ends it.
    EXPECT_FALSE(wrapper().wait(300ms));
    kill_next_poll();
    // Ending at the backstop still exits with code 0 and removes the ready marker.
    EXPECT_EQ(wrapper().wait(30s), 0) << log_dump();
    EXPECT_TRUE(has_line("poll returned empty stdout too many times in a row, exiting loop as safety backstop"));
    EXPECT_FALSE(fs::exists(ready()));
}

TEST_F(PsycheWrapperE2E, SignoffRunsTheFinalSessionAndEndsTheWrapper) {
    script("resume-final.out", "[REPLY]bye[/REPLY]");
    start();
    wait_started();
    // An empty sender sends anonymously; the signoff event makes this the final session.
    send("", kSignoff);
    EXPECT_EQ(wrapper().wait(30s), 0) << log_dump();
    ASSERT_TRUE(resume_of(kSignoff));
    EXPECT_TRUE(has_line("final session exited code=0; wrapper exiting"));
    EXPECT_TRUE(fs::exists(perch() / "info.json"));
    EXPECT_FALSE(fs::exists(ready()));
    // The final run took the signoff, so nothing is kept as undelivered.
    EXPECT_FALSE(fs::exists(perch() / "undelivered.jsonl"));
}

// What the journal of a wrapper that was killed holds is the first thing a new wrapper spools
// back, in order and with its senders; a cold start keeps a signoff aside rather than end the
// session it has just begun.
TEST_F(PsycheWrapperE2E, ColdStartSpoolsTheJournalBackAndSetsASignoffAside) {
    script("resume-pulse.out", "");
    fs::create_directories(perch());
    // Three journal rows as left by a wrapper that ended: alice's message, a signoff, then bob's
    // message.
    ASSERT_TRUE(journal_delivery("quarn-psyche", "alice", "first"));
    ASSERT_TRUE(journal_delivery("quarn-psyche", "", kSignoff));
    ASSERT_TRUE(journal_delivery("quarn-psyche", "bob", "second"));
    start();
    ASSERT_TRUE(eventually([&] { return resume_of("<EVENT type=\"msg\" from=\"bob\">second").has_value(); }))
        << log_dump();
    const auto first = resume_of("<EVENT type=\"msg\" from=\"alice\">first");
    ASSERT_TRUE(first);
    // t_ns is the fake's recorded call time, which shows that alice's message reached the host
    // before bob's, in journal order.
    EXPECT_LT((*first)["t_ns"].get<int64_t>(), (*resume_of("<EVENT type=\"msg\" from=\"bob\">"))["t_ns"].get<int64_t>());
    EXPECT_TRUE(has_line("inflight.jsonl: 2 message(s) of a wrapper that ended spooled back, 1 kept in undelivered.jsonl"));
    EXPECT_EQ(json::parse(test::read_file(perch() / "undelivered.jsonl"))["message"], kSignoff);
    // The signoff was kept aside rather than run, so the wrapper is still going.
    EXPECT_FALSE(wrapper().wait(0ms));  // no final session ended it
    // Once every row is handled, the journal is removed.
    EXPECT_TRUE(eventually([&] { return !fs::exists(inflight_journal_path("quarn-psyche")); }));
}

TEST_F(PsycheWrapperE2E, FinalSessionNotTakenKeepsTheSignoffInUndelivered) {
    // The final resume exits 1, so the signoff is recorded with that code.
    script("resume-final.rc", "1");
    start();
    wait_started();
    send("", kSignoff);
    EXPECT_EQ(wrapper().wait(30s), 0) << log_dump();
    EXPECT_TRUE(has_line("final session exited code=1; wrapper exiting"));
    const auto row = json::parse(test::read_file(perch() / "undelivered.jsonl"));
    EXPECT_EQ(row["message"], kSignoff);
    EXPECT_EQ(row["exit_code"], 1);
}

TEST_F(PsycheWrapperE2E, MessageNotTakenIsTriedThreeTimesThenKeptInUndelivered) {
    // Message resumes always exit 1, while pulse resumes exit 0, so pulse recovery does not add
    // calls of its own.
    script("resume.rc", "1");
    script("resume-pulse.rc", "0");
    start();
    wait_started();
    send("alice", "ping");
    const std::string line = "<EVENT type=\"msg\" from=\"alice\">ping</EVENT>";
    // A whole line: the file exists a moment before its line is written.
    ASSERT_TRUE(eventually([&] {
        return fs::exists(perch() / "undelivered.jsonl") && test::read_file(perch() / "undelivered.jsonl").ends_with("\n");
    }, 60s)) << log_dump();
    size_t tries = 0;
    // A try is a resume whose input begins with the message line and a newline; bool adds as 0 or
    // 1.
    for (const auto& c : calls("resume")) tries += c["stdin"].get<std::string>().starts_with(line + "\n");
    EXPECT_EQ(tries, 3u);
    const auto row = json::parse(test::read_file(perch() / "undelivered.jsonl"));
    EXPECT_EQ(row["message"], line);
    EXPECT_EQ(row["exit_code"], 1);
    // The log gives the message's size in bytes, the full event line's length, and the try count
    // out of 3.
    EXPECT_TRUE(has_line("message of " + std::to_string(line.size()) +
                         " bytes not taken (try 1/3, code=1); spooled back"));
    EXPECT_TRUE(wait_line("message of " + std::to_string(line.size()) +
                          " bytes not taken (try 3/3, code=1); kept in undelivered.jsonl"));
    EXPECT_FALSE(wrapper().wait(0ms));  // the wrapper goes on
}

TEST_F(PsycheWrapperE2E, InitThatNeverSucceedsIsTriedThreeTimesAndEndsBeforeAnyPoll) {
    // Every init exits 1, so all three attempts fail.
    script("init.rc", "1");
    start();
    EXPECT_EQ(wrapper().wait(60s), 0) << log_dump();
    const auto inits = calls("init");
    ASSERT_EQ(inits.size(), 3u);
    // Each attempt uses a new session id.
    EXPECT_NE(inits[0]["argv"][2], inits[1]["argv"][2]);
    EXPECT_NE(inits[1]["argv"][2], inits[2]["argv"][2]);
    // At least 4.5 s between the first two attempts.
    EXPECT_GE(inits[1]["t_ns"].get<int64_t>() - inits[0]["t_ns"].get<int64_t>(), 4'500'000'000);
    EXPECT_TRUE(has_line("init_session failed; exiting before the first poll"));
    EXPECT_EQ(count_lines("poll iteration"), 0u);
    // No state file is written, since it would name a session that never started.
    EXPECT_FALSE(fs::exists(state_file()));  // it would name a session that never started
}

class TakeOverE2E : public PsycheWrapperE2E {
protected:
    // Writes the predecessor's state, its last fresh launch `age_secs` ago; returns that epoch.
    int64_t old_state(int64_t age_secs) {
        const int64_t epoch = now_epoch_secs() - age_secs;
        EXPECT_TRUE(write_wrapper_state("quarn-psyche", {kOldUuid, 4, epoch}));
        // The session the predecessor ran.
        std::string project = test::as_text(psyche_dir()).string();
        for (auto& c : project)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
        test::write_file(tmp() / "cfg" / "projects" / project / (std::string(kOldUuid) + ".jsonl"), "{}\n");
        return epoch;
    }
};

TEST_F(TakeOverE2E, DayOldTakenOverSessionIsRefreshedWithABootRow) {
    // 90000 s is 25 h, past the 24 h after which a taken-over session is launched fresh.
    old_state(90000);
    // QEL_WRAPPER_HANDOFF=1 makes the wrapper load session and gen from wrapper-state.json instead
    // of running init_session first.
    start("3", {{"QEL_WRAPPER_HANDOFF", "1"}});
    ASSERT_TRUE(wait_prefix("init_session: session ")) << log_dump();
    EXPECT_TRUE(has_line("wrapper started gen=4 session=quarn-psyche-1-00-00 handoff_hydrated=true"));
    EXPECT_TRUE(has_line("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"));
    EXPECT_TRUE(has_line("24h daily refresh: starting fresh session (re-injecting psyche.md)"));
    ASSERT_EQ(calls("init").size(), 1u);
    const std::string fresh = uuid();
    ASSERT_TRUE(eventually([&] {
        const auto rows = parse_session_lines(test::read_file(agent_worktree_path("quarn") / "sessions.log"));
        return !rows.empty() && rows[0].session_uuid == fresh && rows[0].trigger == "boot";
    })) << log_dump();
    const auto st = read_wrapper_state("quarn-psyche");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->session_uuid, fresh);
    // The fresh launch keeps the predecessor's gen and resets only the session and its launch
    // epoch.
    EXPECT_EQ(st->gen, 4u);
    EXPECT_NEAR(static_cast<double>(st->last_fresh_launch_epoch), static_cast<double>(now_epoch_secs()), 10.0);
}

TEST_F(TakeOverE2E, FailedDailyRefreshKeepsTheOldSessionPublishedAndInUse) {
    const int64_t launched = old_state(90000);
    script("init.rc", "1");
    start("3", {{"QEL_WRAPPER_HANDOFF", "1"}});
    // Three failed init attempts precede this line, so it is given 60 s.
    ASSERT_TRUE(wait_prefix("24h daily refresh failed; session e0616fa0-1234-4678-9abc-deadbeefcafe goes on", 1, 60s))
        << log_dump();
    EXPECT_EQ(calls("init").size(), 3u);
    const auto st = read_wrapper_state("quarn-psyche");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->session_uuid, kOldUuid);
    // The launch epoch stays the predecessor's, so the session still counts as old.
    EXPECT_NEAR(static_cast<double>(st->last_fresh_launch_epoch), static_cast<double>(launched), 2.0);
    send("alice", "still there?");
    ASSERT_TRUE(eventually([&] { return resume_of("<EVENT type=\"msg\" from=\"alice\">still").has_value(); }))
        << log_dump();
    EXPECT_EQ((*resume_of("<EVENT type=\"msg\" from=\"alice\">still"))["argv"][2], kOldUuid);
    EXPECT_EQ(count_lines("24h daily refresh: starting"), 1u);  // the next try is an hour away
}

TEST_F(PsycheWrapperE2E, SecondWrapperIsRefusedAndTouchesNothing) {
    // The first wrapper holds the psyche; a second one for the same id must fail.
    start();
    wait_started();
    const std::string state = test::read_file(state_file());
    const size_t lines_before = count_lines("wrapper started");
    // run_vyk_plain waits for the second process to exit and returns its code and stderr.
    auto second = test::run_vyk_plain({"_psyche-wrapper", "quarn", "3", "1", kPsycheSession});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "_psyche-wrapper: another wrapper runs for quarn-psyche\n");
    EXPECT_EQ(count_lines("wrapper started"), lines_before);
    EXPECT_EQ(test::read_file(state_file()), state);
    EXPECT_EQ(calls("init").size(), 1u);
}

TEST_F(PsycheWrapperE2E, SigtermStopsTheInnerPollAndCleansUp) {
    start("60");
    wait_started();
    pid_t poll = 0;
    ASSERT_TRUE(eventually([&] {
        const auto p = polls_of(wrapper().pid());
        poll = p.empty() ? 0 : p[0];
        return poll != 0;
    }));
    // The period argument reappears as --pulse-interval 60, and --once makes each poll serve one
    // pass of the loop.
    EXPECT_EQ(cmdline_of(poll), (std::vector<std::string>{VYK_BINARY, "poll", "quarn-psyche", "listen", "--psyche",
                                                            "--pulse-interval", "60", "--once"}));
    const auto env = nul_split("/proc/" + std::to_string(poll) + "/environ");
    // Exactly one entry, so the flag is neither missing nor set twice.
    EXPECT_EQ(std::count(env.begin(), env.end(), "VYK_UNDER_WRAPPER=1"), 1);
    // The pid file names the wrapper itself, so its cleanup on SIGTERM removes it.
    test::write_file(psyche_wrapper_pid_file("quarn"), std::to_string(wrapper().pid()));
    wrapper().signal(SIGTERM);
    EXPECT_EQ(wrapper().wait(30s), 0) << log_dump();
    EXPECT_TRUE(eventually([&] { return !pid_alive(poll); }));
    EXPECT_TRUE(has_line("stop signal received, exiting"));
    EXPECT_FALSE(fs::exists(ready()));
    EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("quarn")));  // it named us
    EXPECT_TRUE(fs::exists(perch() / "info.json"));
}

// ---- Handoff to a newer executable --------------------------------------------------------------

class HandoffWrapperE2E : public PsycheWrapperE2E {
protected:
    // The newer executable's path, inside the directory that manifest() lists as the plugin's
    // install path.
    fs::path target() const { return tmp() / "install" / "vyk"; }
    // Writes the plugin manifest under CLAUDE_CONFIG_DIR with tmp/install as the install path,
    // which the wrapper finds and hands off to.
    void manifest() const {
        test::write_file(tmp() / "cfg" / "plugins" / "installed_plugins.json",
                         R"({"version":2,"plugins":{"qel@dravet":[{"installPath":")" + (tmp() / "install").string() +
                             R"(","version":"9.9.9"}]}})");
    }
    // Runs before the base destructor: removing the ready marker ends the successor, which the
    // base destructor has no handle on. successor_ stays 0 when no successor pid was read.
    ~HandoffWrapperE2E() override {
        // The successor is a detached process of the wrapper: the ready marker ends it.
        std::error_code ec;
        fs::remove(ready(), ec);
        if (successor_ > 0) eventually([&] { return !pid_alive(successor_); }, 15s);
    }
    pid_t successor_ = 0;
};

TEST_F(HandoffWrapperE2E, WrapperMovesOntoTheNewerExecutableWithItsSession) {
    fs::create_directories(target().parent_path());
    // A copy of the real binary, so the successor runs the same code from the new path.
    fs::copy_file(VYK_BINARY, target());
    manifest();
    start("3", {{"VYK_SESSION_ID", "self-session"}});
    // The handing-off wrapper exits 0 once its successor is started; the pid file then names the
    // successor.
    EXPECT_EQ(wrapper().wait(30s), 0) << log_dump();
    ASSERT_TRUE(eventually([&] { return fs::exists(psyche_wrapper_pid_file("quarn")); }));
    successor_ = std::stoi(test::read_file(psyche_wrapper_pid_file("quarn")));
    ASSERT_TRUE(wait_line("HANDOFF: skipping init_session, rehydrated from wrapper-state.json")) << log_dump();
    EXPECT_TRUE(pid_alive(successor_));

    EXPECT_EQ(cmdline_of(successor_), (std::vector<std::string>{target().string(), "_psyche-wrapper", "quarn", "3", "1",
                                                                 kPsycheSession}));
    // /proc/<pid>/exe shows the successor really runs the copied file.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(successor_) + "/exe"), target());
    const auto env = nul_split("/proc/" + std::to_string(successor_) + "/environ");
    EXPECT_EQ(std::count(env.begin(), env.end(), "QEL_WRAPPER_HANDOFF=1"), 1);
    // The successor's environment carries the handoff flag, drops Self's session id, and keeps the
    // fake host's settings.
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const auto& e) { return e.starts_with("VYK_SESSION_ID="); }), 0);
    EXPECT_NE(std::find(env.begin(), env.end(), "FAKE_CLAUDE_DIR=" + fake().string()), env.end());

    const std::string id = uuid();
    EXPECT_TRUE(has_line("HANDOFF wrapper: new target=" + target().string()));
    EXPECT_TRUE(has_line("HANDOFF wrapper: new pid=" + std::to_string(successor_) + ", exiting"));
    // The successor starts with gen 1 from the state file and handoff_hydrated=true, skipping
    // init_session.
    EXPECT_TRUE(has_line("wrapper started gen=1 session=quarn-psyche-1-00-00 handoff_hydrated=true"));
    EXPECT_EQ(read_wrapper_state("quarn-psyche")->session_uuid, id);

    // The successor goes on with the same session; nothing starts a second one.
    send("alice", "after the move");
    ASSERT_TRUE(eventually([&] { return resume_of("<EVENT type=\"msg\" from=\"alice\">after").has_value(); }))
        << log_dump();
    EXPECT_EQ((*resume_of("<EVENT type=\"msg\" from=\"alice\">after"))["argv"][2], id);
    EXPECT_EQ(calls("init").size(), 1u);
    EXPECT_EQ(count_lines("HANDOFF wrapper: new target="), 1u);  // the successor does not hand off again
}

// A target that cannot start must neither hold every delivery back nor end the psyche.
TEST_F(HandoffWrapperE2E, UnstartableTargetIsRetriedEachPassWhileMessagesFlow) {
    // The file is executable, but its interpreter path does not exist, so starting it fails on
    // every try.
    test::write_file(target(), "#!/nonexistent/interpreter\n");
    ::chmod(target().c_str(), 0755);
    manifest();
    start();
    ASSERT_TRUE(wait_prefix("HANDOFF wrapper: spawn_detached returned err")) << log_dump();
    EXPECT_TRUE(wait_line("HANDOFF wrapper: spawn failed, continuing as self"));
    send("alice", "still delivered");
    ASSERT_TRUE(eventually([&] { return resume_of("<EVENT type=\"msg\" from=\"alice\">still").has_value(); }))
        << log_dump();
    // Until a handoff succeeds, inner polls no longer defer to it.
    std::vector<std::string> env;
    ASSERT_TRUE(eventually([&] {
        const auto p = polls_of(wrapper().pid());
        if (!p.empty()) env = nul_split("/proc/" + std::to_string(p[0]) + "/environ");
        return !env.empty();
    }));
    // They still journal their deliveries.
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const auto& e) { return e.starts_with("VYK_UNDER_WRAPPER="); }),
              1);
    // "no-defer" takes the place of the plain "1" seen without a pending handoff.
    EXPECT_NE(std::find(env.begin(), env.end(), "VYK_UNDER_WRAPPER=no-defer"), env.end());
    // Four target lines show the handoff retried on each pass, while no poll returned empty in
    // between.
    ASSERT_TRUE(wait_prefix("HANDOFF wrapper: new target=", 4, 60s)) << log_dump();
    EXPECT_EQ(count_lines("poll returned empty stdout"), 0u) << log_dump();
    EXPECT_FALSE(wrapper().wait(0ms));
}

// ---- Arguments ----------------------------------------------------------------------------------

struct ArgCase {
    const char* name;
    std::vector<std::string> args;
    // The expected stderr in full; an empty value means only an "error: " prefix is checked.
    std::string err;  // the one stderr line; empty for a usage error of the parser
};
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }
class WrapperArguments : public test::HomeTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(WrapperArguments, RefusedWithExitTwoAndNothingWritten) {
    std::vector<std::string> argv{"_psyche-wrapper"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const auto r = test::run_vyk_plain(argv);
    EXPECT_EQ(r.exit_code, 2);
    if (!GetParam().err.empty()) EXPECT_EQ(r.err, GetParam().err);
    else EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    // Refused arguments write nothing under the home directory, not even the perch or its log.
    EXPECT_FALSE(fs::exists(home() / "vykery")) << r.err;  // no perch, no log
}

// 64 characters; with one more, "too_long" is refused.
const std::string k64(64, 'a');
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapperArguments,
    ::testing::Values(ArgCase{"slash", {"../x", "3", "1", "n"}, "INVALID_ID:../x\n"},
                      ArgCase{"blank", {"a b", "3", "1", "n"}, "INVALID_ID:a b\n"},
                      ArgCase{"empty", {"", "3", "1", "n"}, "INVALID_ID:\n"},
                      ArgCase{"too_long", {k64 + "b", "3", "1", "n"}, "INVALID_ID:" + k64 + "b\n"},
                      // The longer "-psyche" form names a psyche, never a Self.
                      ArgCase{"psyche_form", {k64 + "-psyche", "3", "1", "n"}, "INVALID_ID:" + k64 + "-psyche\n"},
                      ArgCase{"period_zero", {"quarn", "0", "1", "n"},
                              "_psyche-wrapper: the pulse period must be at least 1 second\n"},
                      ArgCase{"period_not_a_number", {"quarn", "x", "1", "n"}, ""}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
