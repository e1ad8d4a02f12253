// `live boot-spine`, `_spine-wrapper` and `_touch-wrapper` through the built binary, with the fake
// host and the supervisors' real timings: a killed wrapper comes back with its session, a psyche
// stopped on purpose never does, and the supervisors end cleanly.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "live/boot_spine.h"
#include "live/psyche_status.h"
#include "live/running_wrapper.h"
#include "perch/paths.h"
#include "perch/record.h"
#include "perch/registry.h"
#include "perch/wrapper_state.h"
#include "support/case_name.h"
#include "support/live_e2e.h"
#include "support/perch_helpers.h"
#include "support/child.h"
#include "support/proc_helpers.h"
#include "sys/cmdline.h"
#include "sys/proc.h"
#include "sys/time.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;

// End-to-end checks of the Spine and Touch supervisors, run against the built binary. The SpineE2E
// fixture creates a busy live perch "quarn". A test starts its psyche wrapper with start_ready,
// boots the pair with boot or boot_watching, then kills, stops or forges messages. It judges the
// result from the Spine's log (count_spine, wait_spine), perch info files, restart records and the
// output of `doctor` and `live list`. Parameterized suites cover refused arguments, on-purpose
// stops, two ways of stopping the Spine and replacing either half. dir_names gives the entry names
// of a directory, or an empty or partial set once iteration reports an error.
std::set<std::string> dir_names(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) names.insert(it->path().filename());
    return names;
}

// Fixture shared by every test here: the LiveE2E base supplies vyk(), start(), the wrapper queries
// and the temp home, and this class adds boot and Spine-log helpers on top.
class SpineE2E : public test::LiveE2E {
protected:
    // Every test begins with "quarn" as a busy live perch, because boot-spine refuses an id with
    // no perch (see the no_perch refusal).
    SpineE2E() { test::make_perch({.id = "quarn", .state = PerchState::Live, .busy = true}); }
    // Runs even after a failed ASSERT, so no supervisor or wrapper started by a test outlives it.
    ~SpineE2E() override { end_everything(); }

    // The boot's outcome plus the pids parsed from its stdout; a pid stays 0 when the output did
    // not name it.
    struct Booted {
        RunOutcome run;
        pid_t spine = 0, touch = 0;
    };
    // Runs `live boot-spine <id>` with extra environment `set` and pulls pids out of stdout.
    Booted boot(const std::string& id = "quarn", const EnvList& set = {}) {
        Booted b{vyk({"live", "boot-spine", id}, std::nullopt, set)};
        std::smatch m;
        // For "Started Spine quarn-spine (pid 123) and Touch quarn-touch (pid 456), ..." this
        // gives spine 123 and touch 456. For "quarn-spine: already running (pid 123)" the optional
        // Touch group fails, so spine is 123 and touch stays 0.
        if (std::regex_search(b.run.std_out, m, std::regex(R"(\(pid (\d+)\)(?: and Touch \S+ \(pid (\d+)\))?)"))) {
            b.spine = std::stoi(m[1]);
            if (m[2].matched) b.touch = std::stoi(m[2]);
        }
        return b;
    }
    // Boots and then waits until the Touch logs the given wrapper pid as running. Both checks are
    // EXPECTs, so the caller goes on even if they fail.
    Booted boot_watching(pid_t wrapper) {
        auto b = boot();
        EXPECT_EQ(b.run.exit_code, 0) << b.run.std_err;
        EXPECT_TRUE(wait_spine("touch: quarn-psyche running (wrapper pid " + std::to_string(wrapper) + ")"))
            << spine_text();
        return b;
    }

    // A message to the psyche from alice (offline: the answer is spooled to her) is answered
    // within `d`.
    void expect_psyche_answers(const std::string& body, std::chrono::seconds d) {
        // An offline alice makes the psyche's reply land in her spool, where spooled() can read
        // it.
        test::make_perch({.id = "alice", .online = false});
        EXPECT_EQ(vyk({"send", "quarn-psyche", "alice"}, body).exit_code, 0);
        // Passes once any spooled row's body is exactly "answer", the reply tests script through
        // resume.out; on timeout the wrapper's log is printed.
        EXPECT_TRUE(test::wait_for([&] {
            for (const auto& row : spooled("alice"))
                if (row.body == "answer") return true;
            return false;
        }, d)) << test::read_file(psyche("quarn") / "wrapper.log");
    }

    // Re-reads the whole log on every call, so counts always reflect the file as it is now.
    std::string spine_text() const { return test::read_file(spine_log_path("quarn")); }
    // Counts matching lines, not occurrences: a line holding the part twice adds 1.
    size_t count_spine(const std::string& part) const {
        size_t n = 0;
        std::istringstream in(spine_text());
        // The comparison yields a bool, adding 0 or 1 per line.
        for (std::string l; std::getline(in, l);) n += l.find(part) != std::string::npos;
        return n;
    }
    // True as soon as any line matches, including lines written before the call, so callers put a
    // pid or other unique text in `part`.
    bool wait_spine(const std::string& part, std::chrono::milliseconds d = 30s) const {
        return test::wait_for([&] { return count_spine(part) > 0; }, d);
    }
    // A forged (or any) message to the Spine.
    void send_spine(const std::string& body, const std::string& from = "forger") {
        // The message goes from `from` to the quarn-spine perch through the ordinary `send`
        // command, so the Spine cannot tell a forged sender by the path it came in on.
        EXPECT_EQ(vyk({"send", "quarn-spine", from}, body).exit_code, 0);
    }
    // The doctor's row `name`, whole; "" when it has none.
    std::string doctor_row(const std::string& name) {
        // Takes the first stdout line of `doctor` containing "] name: ", e.g. "[Pass] spine:quarn:
        // watching ..." for "spine:quarn".
        std::istringstream in(vyk({"doctor"}).std_out);
        for (std::string l; std::getline(in, l);)
            if (l.find("] " + name + ": ") != std::string::npos) return l;
        return std::string();
    }
    // Starts the psyche wrapper with the given period and waits for it to be ready. The pid is
    // returned even if that wait fails; the EXPECT reports it.
    pid_t start_ready(const std::string& period = "60") {
        const pid_t w = start("quarn", period);
        EXPECT_TRUE(wait_started("quarn"));
        return w;
    }

    // Every supervisor and wrapper of this test's home, SIGTERM first.
    void end_everything() {
        // A missing pid is skipped. Otherwise SIGTERM is sent first, and kill_started is used only
        // if the process is still alive after 15 s.
        const auto end = [](std::optional<uint32_t> pid) {
            if (!pid) return;
            ::kill(static_cast<pid_t>(*pid), SIGTERM);
            if (!test::wait_for([&] { return !is_process_alive(*pid); }, 15s)) test::kill_started(static_cast<pid_t>(*pid));
        };
        // The Spine goes first, then the Touch, then the wrappers. With no supervisor left,
        // nothing restarts a wrapper ended afterwards.
        end(running_spine_pid("quarn"));
        end(running_touch_pid("quarn"));
        end_wrappers_of("quarn");
    }
};

// ---- boot-spine ------------------------------------------------------------------------------

// Spines of "quarn" in this test's home: other tests run the same id under their own homes.
size_t spines_of_this_home() {
    // Counting Spine command lines alone would also catch other tests' Spines of "quarn". Only a
    // process holding this home's spine.lock open is counted.
    const auto lock = perch_dir("quarn-spine") / "spine.lock";
    size_t n = 0;
    // process_has_open returns a bool, so each matching process adds 0 or 1.
    for (const auto pid : find_processes([](const auto& argv) { return argv_runs_spine_of(argv, "quarn"); }))
        n += process_has_open(pid, lock);
    return n;
}

// The first boot starts both halves and records the Spine as a listen-mode Spine perch with no
// parent pid or cwd, and the Touch in scan mode. A second boot only reports the running pid and
// leaves one Spine.
TEST_F(SpineE2E, BootSpineStartsBothAndIsIdempotent) {
    start_ready();
    const auto first = boot();
    EXPECT_EQ(first.run.exit_code, 0) << first.run.std_err;
    EXPECT_TRUE(std::regex_match(first.run.std_out,
                                 std::regex("Started Spine quarn-spine \\(pid \\d+\\) and Touch quarn-touch \\(pid \\d+\\), "
                                            "watching quarn-psyche\n")))
        << first.run.std_out;
    EXPECT_EQ(first.run.std_err, "");
    EXPECT_EQ(running_spine_pid("quarn"), static_cast<uint32_t>(first.spine));
    EXPECT_EQ(running_touch_pid("quarn"), static_cast<uint32_t>(first.touch));
    const auto info = read_info_file(info_file("quarn-spine"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, PerchState::Spine);
    EXPECT_EQ(info->mode, "listen");
    EXPECT_FALSE(info->parent_pid);
    EXPECT_FALSE(info->cwd);
    EXPECT_EQ(read_info_file(info_file("quarn-touch"))->mode, "scan");

    // `again` parses only a spine pid here, because "already running" names no Touch.
    const auto again = boot();
    EXPECT_EQ(again.run.exit_code, 0);
    EXPECT_EQ(again.run.std_out, "quarn-spine: already running (pid " + std::to_string(first.spine) + ")\n");
    EXPECT_EQ(spines_of_this_home(), 1u);
}

// Two boots race. Both must exit 0, and once things settle exactly one Spine holds this home's
// lock.
TEST_F(SpineE2E, TwoBootsAtOnceLeaveOneSpine) {
    start_ready();
    test::Child a(test::vyk_argv({"live", "boot-spine", "quarn"}));
    test::Child b(test::vyk_argv({"live", "boot-spine", "quarn"}));
    EXPECT_EQ(a.wait(30s), 0);
    EXPECT_EQ(b.wait(30s), 0);
    EXPECT_TRUE(test::wait_for([&] {
        return spines_of_this_home() == 1;
    }));
    EXPECT_TRUE(running_spine_pid("quarn"));
}

// One refused command line with its expected exit code and the start of its stderr.
struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // a prefix of stderr
};
// Lets gtest print a case by its name instead of dumping its fields.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
class SpineRefusals : public SpineE2E, public ::testing::WithParamInterface<RefusalCase> {};

// "taken" is a live agent whose Spine id, taken-spine, already belongs to a listener perch. The
// names under vykery_dir are compared before and after to show a refusal creates nothing.
TEST_P(SpineRefusals, ChangeNothing) {
    test::make_perch({.id = "taken-spine", .state = PerchState::Listener, .busy = true});
    test::make_perch({.id = "taken", .state = PerchState::Live, .busy = true});  // an agent
    const auto before = dir_names(vykery_dir());
    const auto r = vyk(GetParam().args);
    EXPECT_EQ(r.exit_code, GetParam().exit_code);
    EXPECT_EQ(r.std_out, "");
    EXPECT_TRUE(r.std_err.starts_with(GetParam().err)) << r.std_err;
    EXPECT_EQ(dir_names(vykery_dir()), before);
}

// boot-spine refusals exit 1, while the internal _spine-wrapper and _touch-wrapper refusals exit
// 2. The "long" id is 65 characters of 'x'; a pair whose ids do not match is refused on the id
// that does not fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpineRefusals,
    ::testing::Values(
        RefusalCase{"slash", {"live", "boot-spine", "a/b"}, 1, "INVALID_ID:a/b\n"},
        RefusalCase{"long", {"live", "boot-spine", std::string(65, 'x')}, 1, "INVALID_ID:" + std::string(65, 'x') + "\n"},
        RefusalCase{"no_perch", {"live", "boot-spine", "nosuch"}, 1, "NO_PERCH:nosuch\n"},
        RefusalCase{"taken", {"live", "boot-spine", "taken"}, 1, "SPINE_ID_TAKEN:taken-spine (a listener perch)\n"},
        RefusalCase{"spine_mismatch", {"_spine-wrapper", "quarn-spine", "other-touch"}, 2, "INVALID_ID:other-touch\n"},
        RefusalCase{"spine_bad", {"_spine-wrapper", "quarn", "quarn-touch"}, 2, "INVALID_ID:quarn\n"},
        RefusalCase{"touch_mismatch", {"_touch-wrapper", "a/b-spine", "a/b-touch"}, 2, "INVALID_ID:a/b-spine\n"}),
    test::CaseName{});

// A boot that cannot have its lock starts nothing and moves no log: one line, exit 1.
TEST_F(SpineE2E, ABootWithoutItsLockStartsNothing) {
    // A separate perch "agent" keeps this case apart from the quarn perch the fixture made.
    test::make_perch({.id = "agent", .state = PerchState::Live, .busy = true});
    const fs::path lock = test::as_text(perch_dir("agent-spine") / "boot.lock");
    // A directory in place of boot.lock cannot be opened as a file, so taking the lock fails with
    // "Is a directory".
    fs::create_directories(lock);  // no lock can be taken there
    const auto r = vyk({"live", "boot-spine", "agent"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.std_out, "");
    EXPECT_EQ(r.std_err, "cannot start the Spine of agent: cannot lock " + lock.string() + ": Is a directory\n");
    // Only the directory made above is left in agent-spine: the failed boot created no other file
    // there.
    EXPECT_EQ(dir_names(perch_dir("agent-spine")), std::set<std::string>{"boot.lock"});
    EXPECT_FALSE(running_spine_pid("agent"));
}

// ---- Deaths and stops ------------------------------------------------------------------------

TEST_F(SpineE2E, SigkilledWrapperIsRestartedWithItsSession) {
    // The scripted resume reply is "answer", which expect_psyche_answers waits for after the
    // restart.
    script("resume.out", "[REPLY]answer[/REPLY]");
    const pid_t w = start_ready();
    // The session is read before the kill, to prove the restarted wrapper resumes the same one.
    const std::string session = read_wrapper_state("quarn-psyche")->session_uuid;
    boot_watching(w);

    ASSERT_EQ(::kill(w, SIGKILL), 0);
    // Waits for the wrapper pid named for the psyche to change away from the killed pid.
    ASSERT_TRUE(test::wait_for([&] { const auto now = named_wrapper(); return now && *now != static_cast<uint32_t>(w); },
                               30s))
        << spine_text();
    EXPECT_TRUE(wait_spine("restarted quarn-psyche: take-over gen 1 pid " + std::to_string(*named_wrapper())))
        << spine_text();
    // The killed wrapper's session must empty out, its poll process included, so no orphan of it
    // stays behind.
    EXPECT_TRUE(test::wait_for([&] { return session_members(static_cast<uint32_t>(w)).empty(); }));  // its poll too
    EXPECT_EQ(read_wrapper_state("quarn-psyche")->session_uuid, session);
    // One generation and one `init` call mean the restart took over the old session; a fresh start
    // would have called init again.
    EXPECT_EQ(read_psyche_status("quarn")->generation, 1u);
    EXPECT_EQ(calls("init").size(), 1u);
    // Exactly one death report: the kill is handled once, not again for the restarted wrapper.
    EXPECT_EQ(count_spine("PSYCHE_DEAD quarn-psyche"), 1u);

    expect_psyche_answers("after the restart", 30s);
}

// Self's poll restarted by hand after `live stop`, its host going on: Self is online while it
// listens, so a psyche started then finds Self at once, and the Spine's take-over of its killed
// wrapper finds it too, with no orphan signoff; the psyche serves on.
TEST_F(SpineE2E, ASelfRestartedAfterAStopKeepsItsPsyche) {
    script("resume.out", "[REPLY]answer[/REPLY]");
    // Starts `poll` in the project directory and waits until the registry lookup of "quarn" names
    // that child's pid. The handle is returned so the poll can be awaited or replaced.
    const auto self_poll = [&](std::vector<std::string> args) {
        auto poll = std::make_unique<test::Child>(test::vyk_argv(args), test::ChildOptions{.env = {}, .cwd = proj()});
        EXPECT_TRUE(test::wait_for([&] { return lookup_pid("quarn", vykery_dir()) == uint32_t(poll->pid()); }))
            << poll->err();
        return poll;
    };
    // The first poll runs with --setup. The second, after the stop, runs without it, as Self
    // resuming.
    auto self = self_poll({"poll", "quarn", "--setup", "--live"});
    const pid_t first = start_ready();
    // `live stop` stops the psyche, then Self, whose poll then exits with status 0.
    EXPECT_EQ(vyk({"live", "stop", "quarn"}).std_out, "Stopped quarn-psyche\nStopped quarn\n");
    EXPECT_EQ(self->wait(), 0);
    ASSERT_TRUE(wrapper_ends(first));
    self = self_poll({"poll", "quarn", "--live"});
    const auto listed = vyk({"live", "list"}).std_out;
    // Self counts as online while its new poll listens, before any psyche is started.
    EXPECT_TRUE(listed.starts_with("quarn  live  online ")) << listed;

    const pid_t w = start_ready();
    boot_watching(w);
    ASSERT_EQ(::kill(w, SIGKILL), 0);
    // Gen 2 because start_ready ran twice here; the plain kill test, with one start, sees gen 1.
    EXPECT_TRUE(wait_spine("restarted quarn-psyche: take-over gen 2")) << spine_text();
    expect_psyche_answers("after the restart", 30s);
    // Neither a wait for Self nor an orphan signoff may appear in quarn's log during the
    // take-over.
    for (const auto& line : log_lines("quarn")) {
        EXPECT_FALSE(line.starts_with("waiting for Self perch")) << line;
        EXPECT_FALSE(line.starts_with("Self parent session is gone")) << line;
    }
    EXPECT_TRUE(named_wrapper());
}

// The wrapper is killed and its pid file then made to name an unrelated sleeping process. The
// Spine must still restart the psyche and leave that process running.
TEST_F(SpineE2E, AReusedPidCountsAsDeadAndIsLeftAlone) {
    const pid_t w = start_ready();
    boot_watching(w);
    test::SleepChild stranger;
    ASSERT_GT(stranger.pid(), 0);
    ASSERT_EQ(::kill(w, SIGKILL), 0);
    test::write_file(psyche_wrapper_pid_file("quarn"), std::to_string(stranger.pid()));
    ASSERT_TRUE(wait_spine("restarted quarn-psyche: take-over")) << spine_text();
    EXPECT_TRUE(test::pid_running(stranger.pid()));
    EXPECT_TRUE(any_wrapper());
}

// A record of our Spine naming a process of another home's Spine of the same Self (its pid used
// again, as a stale record leaves it): that one watches nothing of ours, so the boot starts our own
// and leaves it alone. The stand-in shows the Spine's command line, blocked on a FIFO.
TEST_F(SpineE2E, ARecordNamingAnotherHomesSpineStartsOursAllTheSame) {
    start_ready();
    // Relative argv entries resolve in `there`, where they are FIFOs without writers. `cat` blocks
    // opening the first one, keeping a command line shaped like quarn's Spine alive.
    const fs::path there = tmp() / "elsewhere";
    fs::create_directories(there);
    for (const char* name : {"_spine-wrapper", "quarn-spine", "quarn-touch"})
        ASSERT_EQ(::mkfifo((there / name).c_str(), 0600), 0) << name;
    test::ChildOptions o;
    o.cwd = there;
    test::Child stranger({"/bin/cat", "_spine-wrapper", "quarn-spine", "quarn-touch"}, o);
    ASSERT_TRUE(test::wait_for([&] {
        return process_runs(stranger.pid(), [](const auto& argv) { return argv_runs_spine_of(argv, "quarn"); });
    }));
    // The Spine record now names that stranger's pid, as a stale record would.
    test::make_perch({.id = "quarn-spine", .state = PerchState::Spine, .pid = static_cast<uint32_t>(stranger.pid())});

    const auto b = boot();
    EXPECT_EQ(b.run.exit_code, 0) << b.run.std_err;
    EXPECT_TRUE(b.run.std_out.starts_with("Started Spine quarn-spine (pid ")) << b.run.std_out;
    EXPECT_NE(b.spine, stranger.pid());
    EXPECT_TRUE(test::pid_running(stranger.pid()));
}

struct StopCase {
    const char* name;
    // Each case is a command that stops the psyche; an empty vector means SIGTERM to the wrapper
    // instead.
    std::vector<std::string> args;  // empty: SIGTERM to the wrapper
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
class StoppedOnPurpose : public SpineE2E, public ::testing::WithParamInterface<StopCase> {};

// Whatever way the psyche is stopped, the Touch sees its ready marker gone. A forged death report
// afterwards is ignored, no wrapper comes back, init ran once and the log never mentions a
// restart.
TEST_P(StoppedOnPurpose, IsNeverRestarted) {
    const pid_t w = start_ready();
    boot_watching(w);
    // Signal-only case; every other case runs its command and expects exit 0.
    if (GetParam().args.empty()) ASSERT_EQ(::kill(w, SIGTERM), 0);
    else EXPECT_EQ(vyk(GetParam().args).exit_code, 0);
    ASSERT_TRUE(wait_spine("touch: quarn-psyche stopped (ready marker gone)")) << spine_text();
    ASSERT_TRUE(wrapper_ends(w));
    send_spine("PSYCHE_DEAD: quarn-psyche");
    EXPECT_TRUE(wait_spine("ignored: quarn-psyche stopped")) << spine_text();
    EXPECT_FALSE(any_wrapper());
    EXPECT_EQ(calls("init").size(), 1u);
    EXPECT_EQ(count_spine("restart"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedOnPurpose,
                         ::testing::Values(StopCase{"live_stop", {"live", "stop", "quarn"}},
                                           StopCase{"vyk_stop", {"stop", "quarn-psyche"}},
                                           StopCase{"signoff", {"live", "signoff", "quarn"}}, StopCase{"sigterm", {}}),
                         test::CaseName{});

// Three non-deaths: a death report while the wrapper still runs, a report about another psyche,
// and an ordinary message. "hello there" is 11 bytes, matching the logged size.
TEST_F(SpineE2E, MarkersThatNameNoDeathChangeNothing) {
    const pid_t w = start_ready();
    boot_watching(w);
    send_spine("PSYCHE_DEAD: quarn-psyche");
    EXPECT_TRUE(wait_spine("ignored: wrapper of quarn runs (pid " + std::to_string(w) + ")")) << spine_text();
    send_spine("PSYCHE_DEAD: other-psyche");
    EXPECT_TRUE(wait_spine("ignored: other-psyche is not quarn-psyche")) << spine_text();
    send_spine("hello there", "alice");
    EXPECT_TRUE(wait_spine("ignored message from alice (11 bytes)")) << spine_text();
    EXPECT_EQ(named_wrapper(), static_cast<uint32_t>(w));
    EXPECT_EQ(calls("init").size(), 1u);
    EXPECT_EQ(count_spine("restart"), 0u);
}

TEST_F(SpineE2E, AStalePidFileOfARunningWrapperIsNoDeath) {
    const pid_t w = start_ready();
    boot_watching(w);
    // As after a handoff whose pid-file write failed: the file names a gone process.
    test::write_file(psyche_wrapper_pid_file("quarn"), std::to_string(test::kDeadPid));
    EXPECT_TRUE(wait_spine("touch: wrapper of quarn runs as pid " + std::to_string(w) + "; pid file is stale"))
        << spine_text();
    // The Touch logs the stale file but sends no death report.
    EXPECT_EQ(count_spine("PSYCHE_DEAD"), 0u);
    // The pid file is put back to name the running wrapper before the test ends.
    test::write_file(psyche_wrapper_pid_file("quarn"), std::to_string(w));
}

TEST_F(SpineE2E, AHandoffIsNoDeath) {
    const pid_t w = start_ready();
    boot_watching(w);
    // A copy of the binary placed under an install path, then named in installed_plugins.json with
    // a higher version, is what the running wrapper hands off to.
    const fs::path target = tmp() / "install" / "vyk";
    fs::create_directories(target.parent_path());
    fs::copy_file(VYK_BINARY, target);
    test::write_file(tmp() / "cfg" / "plugins" / "installed_plugins.json",
                     R"({"version":2,"plugins":{"qel@dravet":[{"installPath":")" + target.parent_path().string() +
                         R"(","version":"9.9.9"}]}})");
    ASSERT_TRUE(test::wait_for([&] {
        const auto now = named_wrapper();
        // The handoff is done once a new wrapper pid runs with the copy as argv[0]; read_cmdline
        // is checked before being indexed.
        return now && *now != static_cast<uint32_t>(w) && read_cmdline(*now) && (*read_cmdline(*now))[0] == target.string();
    }, 30s));
    // Two scans and the re-poll gap: a death would have been suspected by now.
    EXPECT_FALSE(test::wait_for([&] { return count_spine("suspect") > 0; }, 5s)) << spine_text();
    EXPECT_EQ(count_spine("PSYCHE_DEAD"), 0u);
}

TEST_F(SpineE2E, ARebootWithoutARunningWrapperKeepsThePeriod) {
    // The wrapper is started with period "45" and killed with no Spine watching, so `reboot` finds
    // no running wrapper to read the period from.
    const pid_t w = start_ready("45");
    ASSERT_EQ(::kill(w, SIGKILL), 0);
    ASSERT_TRUE(wrapper_ends(w));
    const auto r = vyk({"reboot", "quarn"});
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    ASSERT_TRUE(test::wait_for([&] { return named_wrapper().has_value(); }));
    // argv[3] of the new wrapper is its period argument; "45" shows the period was kept, not reset
    // to a default.
    EXPECT_EQ((*read_cmdline(*named_wrapper()))[3], "45");
}

// ---- The supervisors themselves --------------------------------------------------------------

TEST_F(SpineE2E, AKilledTouchIsRestarted) {
    const pid_t w = start_ready();
    const auto b = boot_watching(w);
    // Only the Touch is killed. The Spine must start a new Touch pid and log the first of three
    // tries with a 0 s delay.
    ASSERT_EQ(::kill(b.touch, SIGKILL), 0);
    ASSERT_TRUE(test::wait_for([&] { const auto t = running_touch_pid("quarn"); return t && *t != static_cast<uint32_t>(b.touch); },
                               30s))
        << spine_text();
    EXPECT_TRUE(wait_spine("touch gone (pid " + std::to_string(b.touch) + "); restarting in 0s (try 1/3)"));
}

TEST_F(SpineE2E, StoppingTheTouchEndsTheSpine) {
    const pid_t w = start_ready();
    const auto b = boot_watching(w);
    // Stopping the Touch ends both supervisors, yet the psyche's wrapper keeps the same pid.
    EXPECT_EQ(vyk({"stop", "quarn-touch"}).exit_code, 0);
    EXPECT_TRUE(test::wait_for([&] { return !is_process_alive(b.spine) && !is_process_alive(b.touch); }, 30s))
        << spine_text();
    EXPECT_TRUE(wait_spine("touch stopped; spine exiting"));
    EXPECT_EQ(named_wrapper(), static_cast<uint32_t>(w));
}

TEST_F(SpineE2E, AKilledSpineLosesNothing) {
    const pid_t w = start_ready();
    const auto b = boot_watching(w);
    // Without its Spine the Touch exits. The wrapper is then killed while nothing watches.
    ASSERT_EQ(::kill(b.spine, SIGKILL), 0);
    EXPECT_TRUE(test::wait_for([&] { return !is_process_alive(b.touch); }, 30s)) << spine_text();
    EXPECT_TRUE(wait_spine("touch: spine gone, exiting"));
    ASSERT_EQ(::kill(w, SIGKILL), 0);
    // A new boot must bring back the wrapper that died unwatched, shown by a new wrapper pid.
    const auto again = boot();
    EXPECT_EQ(again.run.exit_code, 0) << again.run.std_err;
    EXPECT_TRUE(test::wait_for([&] { const auto now = named_wrapper(); return now && *now != static_cast<uint32_t>(w); },
                               30s))
        << spine_text();
}

TEST_F(SpineE2E, TheSpineSurvivesTheBootingSessionsEnd) {
    const pid_t w = start_ready();
    (void)w;
    // Boots as if from inside session "s1", then runs the SessionEnd hook for that session.
    const auto b = boot("quarn", {{"VYK_SESSION_ID", "s1"}});
    ASSERT_GT(b.spine, 0) << b.run.std_err;
    const auto r = vyk({"cleanup-session"}, R"({"session_id":"s1","hook_event_name":"SessionEnd","reason":"exit"})");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(is_process_alive(b.spine));
    EXPECT_TRUE(is_process_alive(b.touch));
    const auto info = read_info_file(info_file("quarn-spine"));
    ASSERT_TRUE(info);
    // The Spine's record is tied neither to the booting session nor to a parent pid, so ending s1
    // does not end it.
    EXPECT_NE(info->session_id, "s1");
    EXPECT_FALSE(info->parent_pid);
    // environ is NUL-separated like cmdline, so split_cmdline yields one entry per variable. None
    // of them may be VYK_SESSION_ID.
    const auto env = split_cmdline(test::read_file("/proc/" + std::to_string(b.spine) + "/environ"));
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const auto& e) { return e.starts_with("VYK_SESSION_ID="); }), 0);
}

// The parameter selects the stop: true runs `vyk stop quarn-spine`, false sends SIGTERM to the
// Spine.
class StopSpine : public SpineE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(StopSpine, EndsBothAndSoftStopsTheirPerches) {
    const pid_t w = start_ready();
    const auto b = boot_watching(w);
    if (GetParam()) EXPECT_EQ(vyk({"stop", "quarn-spine"}).exit_code, 0);
    else ASSERT_EQ(::kill(b.spine, SIGTERM), 0);
    EXPECT_TRUE(test::wait_for([&] { return !is_process_alive(b.spine) && !is_process_alive(b.touch); }, 30s))
        << spine_text();
    // A soft stop removes both ready markers and leaves the Spine's perch recorded as BUSY instead
    // of deleting it.
    EXPECT_FALSE(fs::exists(ready_file("quarn-spine")));
    EXPECT_FALSE(fs::exists(ready_file("quarn-touch")));
    EXPECT_EQ(read_info_file(info_file("quarn-spine"))->pid, PidValue::text("BUSY"));
    EXPECT_EQ(named_wrapper(), static_cast<uint32_t>(w));  // the psyche goes on
}
// Names the two instances "vyk_stop" and "sigterm".
INSTANTIATE_TEST_SUITE_P(Ways, StopSpine, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("vyk_stop") : std::string("sigterm"); });

// A Spine or Touch stopped and a new pair booted at once: the old Spine is ending, not running,
// so the boot waits for its end and starts a pair that stays.
class ReplacingTheSpine : public SpineE2E, public ::testing::WithParamInterface<std::string> {};

// Stops the given half and boots at once. The boot must start a new pair rather than report
// "already running", and by then the old Spine is gone.
TEST_P(ReplacingTheSpine, AtOnceLeavesANewPairWatching) {
    const pid_t w = start_ready();
    const auto old = boot_watching(w);
    EXPECT_EQ(vyk({"stop", GetParam()}).exit_code, 0);
    const auto now = boot();
    ASSERT_EQ(now.run.exit_code, 0) << now.run.std_err;
    EXPECT_TRUE(now.run.std_out.starts_with("Started Spine quarn-spine (pid ")) << now.run.std_out;
    EXPECT_FALSE(is_process_alive(old.spine));
    ASSERT_GT(now.spine, 0);
    ASSERT_GT(now.touch, 0);
    // The old pair's last clean-up is behind it: the new one keeps its markers and watches.
    EXPECT_TRUE(wait_spine("touch: quarn-psyche running (wrapper pid " + std::to_string(w) + ")")) << spine_text();
    EXPECT_TRUE(test::wait_for([&] { return !is_process_alive(old.touch); }));
    EXPECT_EQ(running_spine_pid("quarn"), static_cast<uint32_t>(now.spine));
    EXPECT_EQ(running_touch_pid("quarn"), static_cast<uint32_t>(now.touch));
    // Both ready markers survive, so the old pair's clean-up did not remove the new pair's
    // markers.
    EXPECT_TRUE(fs::exists(ready_file("quarn-spine")));
    EXPECT_TRUE(fs::exists(ready_file("quarn-touch")));
    EXPECT_EQ(spines_of_this_home(), 1u);
}
// substr(6) drops "quarn-", naming the cases "spine" and "touch".
INSTANTIATE_TEST_SUITE_P(Stopped, ReplacingTheSpine, ::testing::Values("quarn-spine", "quarn-touch"),
                         [](const auto& info) { return info.param.substr(6); });

// The first `git` on PATH: the real one a slow stand-in runs.
fs::path real_git() {
    // PATH is split on ':'. The first directory holding an executable `git` wins, and bare "git"
    // is the fallback when none does.
    std::istringstream dirs(std::getenv("PATH"));
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / "git").c_str(), X_OK) == 0) return fs::path(dir) / "git";
    return "git";
}

// With a slow git a start spends seconds between its "ready" and its wrapper's pid file, holding
// the psyche's start lock: the Touch suspects nothing, and a death reported then (the marker sent
// in that gap) is looked at only once the start is done.
TEST_F(SpineE2E, ASlowStartIsNoDeath) {
    const pid_t w = start_ready();
    boot_watching(w);
    // Only the psyche is stopped; the Touch must log it stopped before the slow start begins.
    EXPECT_EQ(vyk({"stop", "quarn-psyche"}).exit_code, 0);  // Self stays: a restart could start anew
    ASSERT_TRUE(wrapper_ends(w));
    ASSERT_TRUE(wait_spine("touch: quarn-psyche stopped (ready marker gone)")) << spine_text();

    const fs::path slow = tmp() / "slow-bin";
    // Each git call sleeps 0.4 s and then execs the real git, stretching the start between its
    // ready marker and the wrapper's pid file.
    test::write_file(slow / "git", "#!/bin/sh\nsleep 0.4\nexec " + real_git().string() + " \"$@\"\n");
    fs::permissions(slow / "git", fs::perms::owner_all);
    // The slow directory comes first on the starter's PATH, so only this start sees the slow git.
    test::Child starter(test::vyk_argv({"live", "start", "quarn", "--period", "60"}),
                        {.env = {{"PATH", slow.string() + ":" + std::getenv("PATH")}}, .cwd = proj()});
    // The gap is open once the ready marker exists while the start lock is still held.
    ASSERT_TRUE(test::wait_for([&] { return fs::exists(ready_file("quarn-psyche")) && psyche_start_lock_held("quarn"); },
                               20s));
    // The forged report claims to come from quarn-touch, as a real death report would.
    send_spine("PSYCHE_DEAD: quarn-psyche", "quarn-touch");
    ASSERT_EQ(starter.wait(60s), 0) << starter.err();
    const auto started = named_wrapper();
    ASSERT_TRUE(started) << spine_text();
    // The report is looked at only after the start finished, so it finds the new wrapper running
    // and is ignored.
    EXPECT_TRUE(wait_spine("ignored: wrapper of quarn runs (pid " + std::to_string(*started) + ")")) << spine_text();
    EXPECT_TRUE(wait_spine("touch: quarn-psyche running (wrapper pid " + std::to_string(*started) + ")")) << spine_text();
    EXPECT_EQ(count_spine("suspect"), 0u) << spine_text();
    EXPECT_EQ(count_spine("PSYCHE_DEAD quarn-psyche"), 0u);
    EXPECT_EQ(count_spine("restarted"), 0u);
    // Generation 2 and two init calls come from the two starts, with no restart between them.
    EXPECT_EQ(read_psyche_status("quarn")->generation, 2u);
    // As in spines_of_this_home, a wrapper counts only if it holds this home's wrapper lock.
    size_t wrappers = 0;  // of this home: other tests run "quarn" too
    for (const auto pid : find_processes([](const auto& argv) { return argv_runs_psyche_wrapper_of(argv, "quarn"); }))
        wrappers += process_has_open(pid, wrapper_lock_file("quarn"));
    EXPECT_EQ(wrappers, 1u);
    EXPECT_EQ(calls("init").size(), 2u);
}

// An update removed the executable the Spine runs: it restarts a dead wrapper from its own image,
// and that wrapper serves the psyche.
TEST_F(SpineE2E, ASpineWhoseFileWasRemovedStillRestarts) {
    script("resume.out", "[REPLY]answer[/REPLY]");
    const pid_t w = start_ready();
    // The Spine is booted from a copy, so removing the copy deletes the file the running Spine was
    // started from.
    const fs::path old_version = tmp() / "old-version" / "vyk";
    fs::create_directories(old_version.parent_path());
    fs::copy_file(VYK_BINARY, old_version);
    test::Child booting({old_version.string(), "live", "boot-spine", "quarn"}, {.env = {}, .cwd = proj()});
    ASSERT_EQ(booting.wait(30s), 0) << booting.err();
    ASSERT_TRUE(wait_spine("touch: quarn-psyche running (wrapper pid " + std::to_string(w) + ")")) << spine_text();
    // argv[0] of the running Spine names the copy, proving it runs from that file.
    ASSERT_EQ((*read_cmdline(*running_spine_pid("quarn")))[0], old_version.string());
    fs::remove(old_version);

    ASSERT_EQ(::kill(w, SIGKILL), 0);
    EXPECT_TRUE(wait_spine("restarted quarn-psyche: take-over gen 1")) << spine_text();
    ASSERT_TRUE(test::wait_for([&] { const auto now = named_wrapper(); return now && *now != static_cast<uint32_t>(w); },
                               20s));
    expect_psyche_answers("after the update", 20s);
    EXPECT_EQ(count_spine("failed"), 0u) << spine_text();
    // Quarn's spool stays empty: a successful restart tells Self nothing.
    EXPECT_TRUE(spooled("quarn").empty());  // nothing for Self to be told
}

// Restart times ahead of now (the clock was set back, a file written by hand) never count: not
// at the first death, not at the second, not in what doctor shows.
TEST_F(SpineE2E, FutureRestartTimesNeverCount) {
    pid_t wrapper = start_ready();
    const int64_t now = now_epoch_secs();
    // The record holds generation 1 with three restart times one hour ahead, and false as its
    // third field. Counted, these would fill all three tries at once.
    ASSERT_TRUE(write_restart_record("quarn", RestartRecord{1, {now + 3600, now + 3601, now + 3602}, false, {}}));
    const auto b = boot_watching(wrapper);
    // The doctor row expected with `restarts` restarts in gen 1. It starts at 0 because future
    // times are not counted.
    const auto watching = [&](int restarts) {
        return "[Pass] spine:quarn: watching quarn-psyche (spine pid " + std::to_string(b.spine) + ", touch pid " +
               std::to_string(b.touch) + ", " + std::to_string(restarts) + " restarts in gen 1)";
    };
    EXPECT_EQ(doctor_row("spine:quarn"), watching(0));
    // Two deaths in a row. Each must be restarted as try n of 3, and the doctor must then show n
    // restarts.
    for (int n = 1; n <= 2; ++n) {
        ASSERT_EQ(::kill(wrapper, SIGKILL), 0);
        // The second try comes 10 s after its death.
        ASSERT_TRUE(test::wait_for([&] { return count_spine("restarted quarn-psyche: take-over gen 1") >= size_t(n); },
                                   60s))
            << spine_text();
        // Each try number appears on two lines: once when planned and once when done.
        EXPECT_EQ(count_spine("(try " + std::to_string(n) + "/3)"), 2u) << spine_text();  // planned and done
        ASSERT_TRUE(test::wait_for([&] { const auto pid = named_wrapper(); return pid && pid_t(*pid) != wrapper; }, 30s));
        // The next round kills the wrapper that was just restarted.
        wrapper = static_cast<pid_t>(*named_wrapper());
        ASSERT_TRUE(wait_spine("touch: quarn-psyche running (wrapper pid " + std::to_string(wrapper) + ")"))
            << spine_text();
        EXPECT_EQ(doctor_row("spine:quarn"), watching(n));
    }
    EXPECT_EQ(count_spine("GIVE-UP"), 0u) << spine_text();
    EXPECT_TRUE(spooled("quarn").empty());  // nothing for Self to be told
    // Afterwards no recorded restart time is later than now, so the future times did not survive
    // in the record.
    for (const int64_t t : read_restart_record("quarn").restarts) EXPECT_LE(t, now_epoch_secs());
}

// ---- live list and doctor --------------------------------------------------------------------

TEST_F(SpineE2E, ListAndDoctorShowTheWatch) {
    // Pulls "psyche:X spine:Y" from quarn's list line, e.g. "running watching". With no match the
    // whole output is returned, so a failure shows it.
    const auto line = [&] {
        const auto out = vyk({"live", "list"}).std_out;
        std::smatch m;
        return std::regex_search(out, m, std::regex(R"(quarn .* psyche:(\S+) spine:(\S+)\n)")) ? m[1].str() + " " + m[2].str()
                                                                                              : out;
    };
    // Before any start the psyche is "stopped" and no Spine exists ("none").
    EXPECT_EQ(line(), "stopped none");
    const pid_t w = start_ready();
    const auto b = boot_watching(w);
    EXPECT_EQ(line(), "running watching");
    EXPECT_EQ(doctor_row("spine:quarn"), "[Pass] spine:quarn: watching quarn-psyche (spine pid " + std::to_string(b.spine) +
                                             ", touch pid " + std::to_string(b.touch) + ", 0 restarts in gen 1)");
    // A record with its third field true makes list show "gave-up" and doctor warn. The default
    // record written next puts the plain watch back.
    ASSERT_TRUE(write_restart_record("quarn", RestartRecord{1, {1, 2, 3}, true, {}}));
    EXPECT_EQ(line(), "running gave-up");
    EXPECT_EQ(doctor_row("spine:quarn"),
              "[Warn] spine:quarn: gave up on quarn-psyche in gen 1; `live start quarn` starts it again");
    ASSERT_TRUE(write_restart_record("quarn", RestartRecord{}));

    // With the Spine stopped but the wrapper still running, list shows "running stopped".
    EXPECT_EQ(vyk({"stop", "quarn-spine"}).exit_code, 0);
    ASSERT_TRUE(test::wait_for([&] { return !is_process_alive(b.spine) && !is_process_alive(b.touch); }, 30s));
    EXPECT_EQ(line(), "running stopped");
    // Once the wrapper is killed too, doctor warns that the psyche is ready while nothing runs or
    // watches it.
    ASSERT_EQ(::kill(w, SIGKILL), 0);
    ASSERT_TRUE(test::wait_for([&] { return !any_wrapper(); }));
    EXPECT_EQ(doctor_row("psyche:quarn-psyche"),
              "[Warn] psyche:quarn-psyche: ready, but no wrapper runs and no Spine watches it (`live start quarn` or "
              "`live boot-spine quarn`)");
}

}  // namespace
}  // namespace vyk
