// Starting, stopping, rebooting, listing and forking live agents through the real binary: each
// start spawns a real psyche wrapper that runs the fake host program.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "live/boot_spine.h"
#include "live/psyche_status.h"
#include "messaging/deliver.h"
#include "messaging/inflight.h"
#include "perch/record.h"
#include "perch/stop.h"
#include "perch/wrapper_state.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/fake_supervisor.h"
#include "support/immutable_file.h"
#include "support/live_e2e.h"
#include "support/perch_helpers.h"
#include "sys/fd.h"
#include "sys/text.h"
#include "tracked/tracked.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_file;
using test::write_file;

class LiveAgents : public test::LiveE2E {
protected:
    json agent_ids() const { return json::parse(read_file(proj() / ".claude" / "LIVE_AGENT_IDS.json")); }
};

TEST_F(LiveAgents, StartSpawnsTheWrapperAndRecordsItsBootRowOnce) {
    const auto r = vyk({"live", "start", "quarn", "--period", "60"}, std::nullopt,
                       {{"QEL_WRAPPER_HANDOFF", "1"}, {"VYK_UNDER_WRAPPER", "1"}, {"LIVE_TEST_MARK", "kept"}});
    ASSERT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_EQ(r.std_err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.std_out, m,
                                 std::regex(R"(Started quarn \(psyche quarn-psyche, generation 1, wrapper pid (\d+)\)\n)")))
        << r.std_out;
    const pid_t pid = std::stoi(m[1]);
    EXPECT_EQ(read_file(psyche_wrapper_pid_file("quarn")), std::to_string(pid));
    const auto argv = read_cmdline(pid);
    ASSERT_TRUE(argv && argv->size() == 6) << pid;
    EXPECT_EQ(std::vector<std::string>(argv->begin() + 1, argv->begin() + 5),
              (std::vector<std::string>{"_psyche-wrapper", "quarn", "60", "1"}));
    EXPECT_TRUE(std::regex_match((*argv)[5], std::regex(R"(quarn-psyche-1-\d\d-\d\d)"))) << (*argv)[5];
    // In the caller's directory, with the caller's environment less the two handoff variables.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), proj());
    const auto env = split_cmdline(read_whole_file(("/proc/" + std::to_string(pid) + "/environ").c_str()).bytes);
    EXPECT_NE(std::find(env.begin(), env.end(), "LIVE_TEST_MARK=kept"), env.end());
    for (const auto& e : env) {
        EXPECT_FALSE(e.starts_with("QEL_WRAPPER_HANDOFF=")) << e;
        EXPECT_FALSE(e.starts_with("VYK_UNDER_WRAPPER=")) << e;
    }
    const auto status = read_psyche_status("quarn");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->generation, 1u);
    EXPECT_EQ(status->session_name, (*argv)[5]);
    EXPECT_TRUE(std::regex_match(status->last_started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));

    ASSERT_TRUE(wait_boot_row("quarn", 1));
    ASSERT_EQ(calls("init").size(), 1u);
    const std::string uuid = calls("init")[0]["argv"][2];
    const auto boot = rows("quarn");
    ASSERT_EQ(boot.size(), 1u);
    EXPECT_EQ(boot[0].trigger, "boot");
    EXPECT_EQ(boot[0].session_uuid, uuid);

    const json ids = agent_ids();
    EXPECT_EQ(ids["version"], 2);
    ASSERT_EQ(ids["ids"].size(), 1u);
    EXPECT_EQ(ids["ids"][0]["id"], "quarn");
    EXPECT_TRUE(ids["ids"][0]["last_active"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(ids["last_used"], "quarn");
    const auto info = read_info_file(info_file("quarn-psyche"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, PerchState::Psyche);

    // A second start while the wrapper runs changes nothing.
    ASSERT_TRUE(wait_started("quarn"));
    const std::string status_text = read_file(psyche_status_path("quarn"));
    const std::string state_text = read_file(wrapper_state_path("quarn-psyche"));
    const std::string log_text = read_file(agent_worktree_path("quarn") / "sessions.log");
    // It still records the agent in this project's agent-id list.
    fs::remove(proj() / ".claude" / "LIVE_AGENT_IDS.json");
    const auto again = vyk({"live", "start", "quarn"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.std_out, "quarn: wrapper already running (pid " + std::to_string(pid) + ")\n");
    EXPECT_EQ(agent_ids()["last_used"], "quarn");
    EXPECT_EQ(read_file(psyche_status_path("quarn")), status_text);
    EXPECT_EQ(read_file(wrapper_state_path("quarn-psyche")), state_text);
    EXPECT_EQ(read_file(agent_worktree_path("quarn") / "sessions.log"), log_text);
    EXPECT_EQ(read_file(psyche_wrapper_pid_file("quarn")), std::to_string(pid));
    EXPECT_EQ(calls("init").size(), 1u);
    EXPECT_TRUE(runs_wrapper(pid, "quarn"));
}

TEST_F(LiveAgents, AStartAfterAStopIsTheNextGenerationWithItsOwnBootRow) {
    const pid_t first = start("quarn");
    ASSERT_TRUE(wait_started("quarn"));
    const std::string uuid1 = calls("init").at(0)["argv"][2];
    EXPECT_EQ(vyk({"live", "stop", "quarn"}).std_out, "Stopped quarn-psyche\n");
    ASSERT_TRUE(wrapper_ends(first));
    EXPECT_TRUE(calls("resume").empty());  // no final session

    const auto r = vyk({"live", "start", "quarn", "--period", "60"});
    ASSERT_TRUE(std::regex_match(r.std_out, std::regex(R"(Started quarn \(psyche quarn-psyche, generation 2, wrapper pid \d+\)\n)")))
        << r.std_out << r.std_err;
    ASSERT_TRUE(wait_boot_row("quarn", 2));
    ASSERT_EQ(calls("init").size(), 2u);
    const std::string uuid2 = calls("init")[1]["argv"][2];
    EXPECT_NE(uuid1, uuid2);
    // Generation 1's rows were sealed into a commit before generation 2's boot row.
    const auto now = rows("quarn");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].session_uuid, uuid2);
    EXPECT_EQ(now[0].trigger, "boot");
    EXPECT_EQ(test::git_in(agent_worktree_path("quarn"), {"log", "-1", "--format=%s"}), "sessions: quarn seal gen 2");
    EXPECT_NE(test::git_in(agent_worktree_path("quarn"), {"show", "HEAD:sessions.log"}).find(uuid1), std::string::npos);
    // The first wrapper's log moved aside.
    std::vector<fs::path> moved;
    for (const auto& e : fs::directory_iterator(psyche("quarn") / "logs")) moved.push_back(e.path());
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(std::regex_match(moved[0].filename().string(), std::regex(R"(wrapper-\d+\.log)")));
    EXPECT_NE(read_file(moved[0]).find("wrapper started gen=1"), std::string::npos);
    EXPECT_EQ(read_file(psyche("quarn") / "wrapper.log").find("gen=1"), std::string::npos);
}

// "ready" removed while the inner poll waits (as a stop does when the poll it ends is not yet the
// recorded one) ends that poll and the wrapper, not after the poll's whole interval.
TEST_F(LiveAgents, ReadyRemovedDuringThePollEndsTheWrapperBeforeTheInterval) {
    const pid_t wrapper = start("quarn", "600");
    ASSERT_TRUE(wait_started("quarn"));
    ASSERT_TRUE(test::wait_for([&] {
        for (pid_t child : test::children_of(wrapper))
            if (runs_poll_of(child, "quarn-psyche")) return true;
        return false;
    }, std::chrono::seconds(30)));
    fs::remove(ready_file("quarn-psyche"));
    ASSERT_TRUE(wrapper_ends(wrapper));  // 30 s; the poll's own interval is 600 s
    const auto lines = log_lines("quarn");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ready file gone after empty poll, exiting"), lines.end());
    // The stopped psyche takes nothing more: a message sent now waits in its spool.
    const auto sent = vyk({"send", "quarn-psyche", "alice"}, "after the stop");
    EXPECT_EQ(sent.exit_code, 0) << sent.std_err;
    const auto rows = spooled("quarn-psyche");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "after the stop");
    EXPECT_TRUE(calls("resume").empty());
}

// A state file of the previous generation is removed before the spawn: its session never
// becomes the new generation's boot row.
TEST_F(LiveAgents, AnEarlierGenerationsStateNeverBecomesTheBootRow) {
    constexpr const char* kStale = "0badc0de-1234-4678-9abc-deadbeefcafe";
    write_psyche_status("quarn", {1, "quarn-psyche-1-00-00", "2026-01-01T00:00:00+00:00"});
    ASSERT_TRUE(write_wrapper_state("quarn-psyche", {kStale, 1, 1}));
    script("init.sleep", "1");  // the new wrapper publishes, then its first run takes a while
    start("quarn");
    // The start writes the boot row, or (its wait over on a slow machine) the wrapper does.
    ASSERT_TRUE(test::wait_for([&] { return !rows("quarn").empty(); }, std::chrono::seconds(30)));
    const auto r = rows("quarn");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].session_uuid, kStale);
    EXPECT_EQ(r[0].session_uuid, calls("init").at(0)["argv"][2]);
}

// A wrapper killed is seen by its lock alone while its last threads close: the start waits for
// that end and starts, rather than report a wrapper that is gone as running.
TEST_F(LiveAgents, AWrapperLockReleasedAMomentLaterIsNoWrapperRunning) {
    fs::create_directories(psyche("quarn"));
    auto lock = open_fd(psyche("quarn") / "wrapper.lock", O_RDWR | O_CREAT);
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock->get(), LOCK_EX | LOCK_NB), 0);
    write_file(ready_file("quarn-psyche"), "");  // as a killed wrapper leaves it
    std::thread closing([&] {
        // Let go once the start is at work, under its start lock.
        test::wait_for([&] { return psyche_start_lock_held("quarn"); });
        lock->reset();
    });
    const auto r = vyk({"live", "start", "quarn", "--period", "60"});
    closing.join();
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_TRUE(r.std_out.starts_with("Started quarn (psyche quarn-psyche, generation 1, wrapper pid ")) << r.std_out;
}

// A lock held by a process this home cannot see as a wrapper still means one runs: with its
// "ready" it runs (its moment to end over), without it (stopped) it is ending, and the start, its
// wait over, refuses.
TEST_F(LiveAgents, AHeldWrapperLockIsAWrapperAlreadyRunning) {
    fs::create_directories(psyche("quarn"));
    auto lock = open_fd(psyche("quarn") / "wrapper.lock", O_RDWR | O_CREAT);
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock->get(), LOCK_EX | LOCK_NB), 0);
    write_file(ready_file("quarn-psyche"), "");
    const auto r = vyk({"live", "start", "quarn", "--period", "60"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.std_out, "quarn: wrapper already running (pid unknown)\n");
    EXPECT_EQ(r.std_err, "");
    EXPECT_FALSE(fs::exists(psyche_status_path("quarn")));
    EXPECT_TRUE(calls("init").empty());

    fs::remove(ready_file("quarn-psyche"));
    const auto ending = vyk({"live", "start", "quarn", "--period", "60"});  // waits 10 s
    EXPECT_EQ(ending.exit_code, 1);
    EXPECT_EQ(ending.std_out, "");
    EXPECT_EQ(ending.std_err, "the wrapper of quarn (pid unknown) was stopped and is still ending; nothing was "
                              "changed, try again once it has ended\n");
    EXPECT_FALSE(fs::exists(psyche_status_path("quarn")));
    EXPECT_FALSE(fs::exists(psyche("quarn") / "ready"));
    EXPECT_TRUE(calls("init").empty());

    test::make_perch({.id = "quarn-psyche", .state = PerchState::Psyche, .busy = true});
    EXPECT_EQ(vyk({"live", "list-psyches"}).std_out, "quarn-psyche  running (pid unknown)  gen -  -\n");
}

// A poll left by a killed wrapper would run beside the new wrapper's, out of reach of `live stop`
// once the record names the new one.
TEST_F(LiveAgents, AStartEndsThePsychesLeftoverPoll) {
    test::make_perch({.id = "quarn-psyche", .online = false, .state = PerchState::Psyche});
    test::Child leftover(test::vyk_argv({"poll", "quarn-psyche", "--timeout", "50"}));
    ASSERT_TRUE(test::wait_for(
        [&] { return get_pid_from_info(perch_dir("quarn-psyche")) == static_cast<uint32_t>(leftover.pid()); }));
    start("quarn");
    EXPECT_EQ(leftover.wait(), 128 + SIGKILL);
}

TEST_F(LiveAgents, RefusedArgumentsChangeNothing) {
    const auto zero = vyk({"live", "start", "quarn", "--period", "0"});
    EXPECT_EQ(zero.exit_code, 2);
    EXPECT_EQ(zero.std_err,
              "error: invalid value '0' for '--period <PERIOD>': the pulse period must be at least 1 second\n\n"
              "Usage: vyk live start [OPTIONS] <ID>\n\nFor more information, try '--help'.\n");
    EXPECT_EQ(vyk({"live", "revive", "quarn", "--period", "0"}).exit_code, 2);
    EXPECT_EQ(vyk({"live", "fork", "a", "b", "--period", "0"}).exit_code, 2);
    const std::string long_form = std::string(64, 'q') + "-psyche";
    for (const std::string cmd : {"start", "revive", "stop", "clear-psyche"}) {
        const auto r = vyk({"live", cmd, long_form});
        EXPECT_EQ(r.exit_code, 1) << cmd;
        EXPECT_EQ(r.std_err, "INVALID_ID:" + long_form + "\n") << cmd;
    }
    EXPECT_EQ(vyk({"reboot", "a/b"}).std_err, "INVALID_ID:a/b\n");
    EXPECT_FALSE(fs::exists(psyche("quarn")));
    EXPECT_FALSE(fs::exists(status_dir() / "quarn.json"));
    EXPECT_TRUE(calls("init").empty());
}

TEST_F(LiveAgents, ReviveMakesTheAgentTheLastUsed) {
    write_psyche_status("quarn", {1, "quarn-psyche-1-00-00", "2026-01-01T00:00:00+00:00"});
    write_file(proj() / ".claude" / "LIVE_AGENT_IDS.json",
               R"({"version":2,"ids":[{"id":"other","last_active":"2026-01-01T00:00:00Z"}],"last_used":"other"})");
    const auto r = vyk({"live", "revive", "quarn", "--period", "60"});
    EXPECT_TRUE(r.std_out.starts_with("Started quarn (psyche quarn-psyche, generation 2, wrapper pid ")) << r.std_out;
    const json ids = agent_ids();
    EXPECT_EQ(ids["last_used"], "quarn");
    EXPECT_EQ(ids["ids"].size(), 2u);
}

TEST_F(LiveAgents, StopEndsThePsycheThenSelfWithoutAFinalSession) {
    test::make_perch({.id = "quarn", .online = false, .state = PerchState::Live, .session_id = "sess-q"});
    test::Child self_poll(test::vyk_argv({"poll", "quarn", "--timeout", "50"}));
    ASSERT_TRUE(test::wait_for([&] { return get_pid_from_info(perch_dir("quarn")) == static_cast<uint32_t>(self_poll.pid()); }));
    write_file(perch_dir("quarn") / "ready", "");
    const pid_t wrapper = start("quarn");
    ASSERT_TRUE(wait_started("quarn"));

    const auto r = vyk({"live", "stop"}, std::nullopt, {{"VYK_SESSION_ID", "sess-q"}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.std_out, "Stopped quarn-psyche\nStopped quarn\n");
    EXPECT_EQ(self_poll.wait(), 0);  // given SIGTERM and the time to end as on any stop
    ASSERT_TRUE(wrapper_ends(wrapper));
    EXPECT_TRUE(calls("resume").empty());
    for (const auto& row : rows("quarn")) EXPECT_NE(row.trigger, "signoff");
    EXPECT_FALSE(fs::exists(perch_dir("quarn") / "ready"));
    EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("quarn")));

    const auto missing = vyk({"live", "stop", "nosuch"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.std_err, "NO_PERCH:nosuch\n");
    const auto none = vyk({"live", "stop"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.std_err, "NO_PERCH: no live agent for this session\n");
}

// ---- A start right after a stop ---------------------------------------------------------------

enum class StoppedDuring { host_run, journal_back_off };
struct EndingCase {
    const char* name;
    StoppedDuring during;
    std::vector<std::string> command;  // the start, before "quarn --period 60"
};
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }
class StartAfterStop : public LiveAgents, public ::testing::WithParamInterface<EndingCase> {};

// A stopped wrapper that still finishes a host run, or waits out the back-off after a poll that
// could not journal, is ending, not running: the start waits for its end and starts the next
// generation (or, its wait over on a slow machine, refuses in one line), never "already running"
// for a psyche gone a moment later. A message sent afterwards reaches the new session.
TEST_P(StartAfterStop, WaitsForTheEndingWrapperThenStarts) {
    const EndingCase& c = GetParam();
    std::optional<test::ImmutableFile> frozen;  // the journal no poll can write
    if (c.during == StoppedDuring::host_run) {
        script("resume.sleep", "3");
    } else {
        write_file(inflight_journal_path("quarn-psyche"), "");
        frozen.emplace(inflight_journal_path("quarn-psyche"));
        if (!frozen->set()) GTEST_SKIP() << "the immutable attribute cannot be set here";
    }
    const pid_t first = start("quarn");
    ASSERT_TRUE(wait_started("quarn"));
    ASSERT_NE(deliver_body_reported("quarn-psyche", "alice", "before").path, DeliveryPath::failed);
    // The first wrapper's log, moved aside by the second start.
    const auto first_log = [&] {
        std::string text;
        for (const auto& e : fs::directory_iterator(psyche("quarn") / "logs")) text += read_file(e.path());
        return text;
    };
    if (c.during == StoppedDuring::host_run) {
        ASSERT_TRUE(test::wait_for([&] { return calls("resume").size() == 1; }, std::chrono::seconds(30)));
    } else {
        // A back-off of 4 s, then 8 s, 16 s …: longer than a start would wait, were it not ended.
        ASSERT_TRUE(test::wait_for([&] {
            for (const auto& l : log_lines("quarn"))
                if (l.starts_with("poll could not journal a delivery (refusal 3 in a row)")) return true;
            return false;
        }, std::chrono::seconds(30)));
    }
    EXPECT_EQ(vyk({"live", "stop", "quarn"}).std_out, "Stopped quarn-psyche\n");

    std::vector<std::string> args = c.command;
    args.insert(args.end(), {"quarn", "--period", "60"});
    auto r = vyk(args);
    if (r.exit_code != 0) {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.std_out, "");
        EXPECT_EQ(r.std_err, "the wrapper of quarn (pid " + std::to_string(first) +
                                 ") was stopped and is still ending; nothing was changed, try again once it has ended\n");
        EXPECT_EQ(read_psyche_status("quarn")->generation, 1u);
        ASSERT_TRUE(wrapper_ends(first));
        r = vyk(args);
    }
    ASSERT_EQ(r.exit_code, 0) << r.std_err;
    ASSERT_TRUE(std::regex_match(r.std_out, std::regex(R"(Started quarn \(psyche quarn-psyche, generation 2, wrapper pid \d+\)\n)")))
        << r.std_out << r.std_err;
    EXPECT_FALSE(runs_wrapper(first, "quarn"));
    if (c.during == StoppedDuring::journal_back_off) {
        EXPECT_NE(first_log().find("] ready file gone during the back-off, exiting\n"), std::string::npos) << first_log();
        ASSERT_TRUE(frozen->release());
    }

    ASSERT_NE(deliver_body_reported("quarn-psyche", "carol", "after").path, DeliveryPath::failed);
    ASSERT_TRUE(test::wait_for([&] {
        const auto inits = calls("init");
        if (inits.size() < 2) return false;
        for (const auto& call : calls("resume"))
            if (call["argv"][2] == inits[1]["argv"][2] &&
                call["stdin"].get<std::string>().find(">after</EVENT>") != std::string::npos)
                return true;
        return false;
    }, std::chrono::seconds(30))) << read_file(psyche("quarn") / "wrapper.log");
    EXPECT_TRUE(runs_wrapper(*named_wrapper(), "quarn"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartAfterStop,
    ::testing::Values(EndingCase{"start_during_a_host_run", StoppedDuring::host_run, {"live", "start"}},
                      EndingCase{"revive_during_a_host_run", StoppedDuring::host_run, {"live", "revive"}},
                      EndingCase{"start_during_a_journal_back_off", StoppedDuring::journal_back_off, {"live", "start"}}),
    test::CaseName{});

// The stopped wrapper killed (SIGKILL) while a start waits for it to end, in the middle of the host
// run of a message: the start goes on and reports the generation it started, and the message,
// still in the dead wrapper's journal, reaches the new session, as does one sent afterwards.
TEST_F(LiveAgents, AStoppedWrapperKilledWhileAStartWaitsLosesNoMessage) {
    // Where a process sleeps, which tells the start's wait; some kernels do not show it.
    const auto sleeps = [](pid_t pid) {
        return trim_white_space(read_file(fs::path("/proc") / std::to_string(pid) / "wchan")) == "hrtimer_nanosleep";
    };
    {
        test::Child sleeper({"/bin/sleep", "30"});
        if (!test::wait_for([&] { return sleeps(sleeper.pid()); }, std::chrono::seconds(10)))
            GTEST_SKIP() << "this kernel does not show where a process sleeps (/proc/PID/wchan)";
    }
    script("resume.sleep", "30");  // the old wrapper ends only once killed
    const pid_t first = start("quarn");
    ASSERT_TRUE(wait_started("quarn"));
    ASSERT_NE(deliver_body_reported("quarn-psyche", "alice", "before").path, DeliveryPath::failed);
    ASSERT_TRUE(test::wait_for([&] { return calls("resume").size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(vyk({"live", "stop", "quarn"}).std_out, "Stopped quarn-psyche\n");

    RunOutcome r;
    std::atomic<bool> ended{false};
    std::optional<std::jthread> starting;
    starting.emplace([&] {
        r = vyk({"live", "start", "quarn", "--period", "60"});
        ended = true;
    });
    // The start is in its wait once it sleeps there: it found the wrapper ending, not dead. One
    // that ended first answered without waiting.
    const auto waiting = [&] {
        for (pid_t child : test::children_of(::getpid())) {
            const auto argv = read_cmdline(child);
            if (argv && argv->size() > 2 && (*argv)[1] == "live" && (*argv)[2] == "start") return sleeps(child);
        }
        return false;
    };
    ASSERT_TRUE(test::wait_for([&] { return ended || waiting(); }, std::chrono::seconds(30)));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    starting.reset();  // joined
    ASSERT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_TRUE(std::regex_match(r.std_out, std::regex(R"(Started quarn \(psyche quarn-psyche, generation 2, wrapper pid \d+\)\n)")))
        << r.std_out << r.std_err;

    ASSERT_NE(deliver_body_reported("quarn-psyche", "carol", "after").path, DeliveryPath::failed);
    const auto reached_new_session = [&](const std::string& body) {
        const auto inits = calls("init");
        if (inits.size() < 2) return false;
        for (const auto& call : calls("resume"))
            if (call["argv"][2] == inits[1]["argv"][2] &&
                call["stdin"].get<std::string>().find(">" + body + "</EVENT>") != std::string::npos)
                return true;
        return false;
    };
    script("resume.sleep", "0");
    EXPECT_TRUE(test::wait_for([&] { return reached_new_session("before"); }, std::chrono::seconds(60)))
        << read_file(psyche("quarn") / "wrapper.log");
    EXPECT_TRUE(test::wait_for([&] { return reached_new_session("after"); }, std::chrono::seconds(60)))
        << read_file(psyche("quarn") / "wrapper.log");
}

TEST_F(LiveAgents, StopAllStopsEveryLiveAgentOnly) {
    EXPECT_EQ(vyk({"live", "stop", "--all"}).std_out, "No live agents to stop.\n");
    test::make_perch({.id = "b", .state = PerchState::Live, .busy = true});
    test::make_perch({.id = "a", .state = PerchState::Live, .busy = true});
    test::make_perch({.id = "a-psyche", .state = PerchState::Psyche, .busy = true});
    test::make_perch({.id = "plain", .busy = true});
    EXPECT_EQ(vyk({"live", "stop", "--all"}).std_out, "Stopped a-psyche\nStopped a\nStopped b\n");
    EXPECT_TRUE(fs::exists(perch_dir("plain") / "ready"));
    EXPECT_FALSE(fs::exists(perch_dir("a-psyche") / "ready"));
}

TEST_F(LiveAgents, RebootStartsTheNextGenerationWithTheSamePeriod) {
    const pid_t first = start("quarn", "45");
    ASSERT_TRUE(wait_started("quarn"));
    const auto r = vyk({"reboot", "quarn"});
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.std_out, m,
                                 std::regex("Stopped quarn-psyche\nStarted quarn \\(psyche quarn-psyche, generation 2, "
                                            "wrapper pid (\\d+)\\)\n")))
        << r.std_out;
    EXPECT_FALSE(test::pid_running(first));
    const auto argv = read_cmdline(std::stoi(m[1]));
    ASSERT_TRUE(argv && argv->size() > 3);
    EXPECT_EQ((*argv)[3], "45");
    EXPECT_EQ(agent_ids()["last_used"], "quarn");
    ASSERT_TRUE(wait_boot_row("quarn", 2));
    EXPECT_EQ(rows("quarn").at(0).session_uuid, calls("init").at(1)["argv"][2]);
    EXPECT_EQ(vyk({"reboot"}).std_err, "NO_PERCH: no live agent for this session\n");
}

TEST_F(LiveAgents, ListShowsLiveAgentsWithWhetherTheirPsycheRuns) {
    EXPECT_EQ(vyk({"live", "list"}).std_out, "No live agents.\n");
    test::make_perch({.id = "quarn", .state = PerchState::Live, .busy = true});
    test::make_perch({.id = "idle", .state = PerchState::Live, .cwd = "/repo/i", .busy = true});
    test::make_perch({.id = "gone", .online = false, .state = PerchState::Live});
    test::make_perch({.id = "plain", .busy = true});
    start("quarn");
    const auto r = vyk({"live", "list"});
    EXPECT_TRUE(std::regex_match(r.std_out, std::regex("idle   live  online   \\d+s ago  /repo/i psyche:stopped spine:none\n"
                                                       "quarn  live  online   \\d+s ago  - psyche:running spine:none\n")))
        << r.std_out;
    EXPECT_TRUE(std::regex_match(vyk({"live", "list", "--offline"}).std_out,
                                 std::regex("gone  live  offline  \\d+s ago  - psyche:stopped spine:none\n")));
    EXPECT_EQ(vyk({"live", "list", "--all"}).std_out.find("plain"), std::string::npos);
}

// What `live list` and `doctor` say of a psyche that is not running: a stop and a death read
// differently, a death its Spine gave up on says so, and a psyche between two inner polls of a
// running wrapper is no stale perch.
struct PsycheCase {
    const char* name;
    bool ready;
    bool wrapper;                          // a running wrapper (a stand-in)
    std::optional<RestartRecord> record;   // the status record is of generation 2
    std::string word;                      // after "psyche:"
    bool dead_row;                         // doctor's stale-perch row of a dead psyche
};
void PrintTo(const PsycheCase& c, std::ostream* os) { *os << c.name; }
class PsycheStates : public LiveAgents, public ::testing::WithParamInterface<PsycheCase> {};

TEST_P(PsycheStates, ListAndDoctorTellADeathFromAStop) {
    const PsycheCase& c = GetParam();
    test::make_perch({.id = "quarn", .state = PerchState::Live, .busy = true});
    test::make_perch({.id = "quarn-psyche", .online = false, .state = PerchState::Psyche});
    if (c.ready) write_file(ready_file("quarn-psyche"), "");
    write_psyche_status("quarn", PsycheStatus{2, "quarn-psyche-2-00-00", "t"});
    if (c.record) {
        ASSERT_TRUE(write_restart_record("quarn", *c.record));
    }
    if (c.wrapper) wrapper_stand_in("quarn");

    const auto listed = vyk({"live", "list"}).std_out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listed, m, std::regex(R"(^quarn .* psyche:(\S+) spine:\S+\n)"))) << listed;
    EXPECT_EQ(m[1], c.word);
    const auto doctor = vyk({"doctor"}).std_out;
    const std::string row = "[Warn] perch:quarn-psyche: ready, but its process 2147483647 is gone -- a dead psyche: its "
                            "Spine or `live start quarn` restarts it, `live stop quarn` stops it (--fix leaves it)\n";
    EXPECT_EQ(doctor.find(row) != std::string::npos, c.dead_row) << doctor;
    EXPECT_EQ(doctor.find("run --fix to soft-stop"), std::string::npos) << doctor;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PsycheStates,
    ::testing::Values(PsycheCase{"stopped", false, false, std::nullopt, "stopped", false},
                      PsycheCase{"dead", true, false, std::nullopt, "dead", true},
                      PsycheCase{"gave_up", true, false, RestartRecord{2, {1, 2, 3}, true, {}}, "gave-up", true},
                      PsycheCase{"gave_up_on_an_older_generation", true, false, RestartRecord{1, {1, 2, 3}, true, {}},
                                 "dead", true},
                      PsycheCase{"between_two_polls", true, true, std::nullopt, "running", false}),
    test::CaseName{});

// `live list` and `doctor` only look: a malformed restart record of a running Spine stays as it is.
TEST_F(LiveAgents, ListAndDoctorLeaveAMalformedRestartRecord) {
    test::make_perch({.id = "quarn", .state = PerchState::Live, .busy = true});
    const test::FakeSupervisor spine(tmp(), "_spine-wrapper"), touch(tmp(), "_touch-wrapper");
    test::make_perch({.id = "quarn-spine", .state = PerchState::Spine, .pid = spine.pid()});
    test::make_perch({.id = "quarn-touch", .state = PerchState::Touch, .pid = touch.pid()});
    write_file(restarts_file("quarn"), "{");
    EXPECT_NE(vyk({"live", "list"}).std_out.find(" spine:watching\n"), std::string::npos);
    EXPECT_NE(vyk({"doctor"}).std_out.find("] spine:quarn: watching"), std::string::npos);
    EXPECT_EQ(read_file(restarts_file("quarn")), "{");
    for (const auto& e : fs::directory_iterator(perch_dir("quarn-spine")))
        EXPECT_FALSE(e.path().filename().string().starts_with("restarts.json.corrupt-")) << e.path();
}

// An agent started without a Self perch is a live agent all the same: listed, and stopped by
// --all, which leaves a perch of another kind under its id alone.
TEST_F(LiveAgents, AWrapperWithoutALiveSelfIsListedAndStoppedByAll) {
    test::make_perch({.id = "big", .busy = true});  // a plain listener, no live agent
    const pid_t wrapper = start("big");
    ASSERT_TRUE(wait_started("big"));
    const auto listed = vyk({"live", "list"});
    EXPECT_TRUE(std::regex_match(listed.std_out, std::regex("big-psyche  psyche  online   \\d+s ago  - psyche:running spine:none\n")))
        << listed.std_out;
    const auto r = vyk({"live", "stop", "--all"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.std_out, "Stopped big-psyche\n");
    ASSERT_TRUE(wrapper_ends(wrapper));
    EXPECT_TRUE(fs::exists(ready_file("big")));
    EXPECT_EQ(vyk({"live", "list"}).std_out, "No live agents.\n");
    EXPECT_EQ(vyk({"live", "stop", "--all"}).std_out, "No live agents to stop.\n");
}

TEST_F(LiveAgents, ListPsychesShowsEachWrapperGenerationAndSession) {
    EXPECT_EQ(vyk({"live", "list-psyches"}).std_out, "No psyches.\n");
    test::make_perch({.id = "old-psyche", .online = false, .state = PerchState::Psyche});
    const pid_t pid = start("quarn");
    const auto r = vyk({"live", "list-psyches"});
    EXPECT_TRUE(std::regex_match(r.std_out, std::regex("old-psyche    stopped  +gen -  -\n"
                                                       "quarn-psyche  running pid " + std::to_string(pid) +
                                                       "  gen 1  quarn-psyche-1-\\d\\d-\\d\\d\n")))
        << r.std_out;
}

TEST_F(LiveAgents, ClearPsycheIsRefusedWhileTheWrapperRunsThenResetsTheRunState) {
    const pid_t wrapper = start("quarn");
    ASSERT_TRUE(wait_started("quarn"));
    write_file(psyche("quarn") / ".more-done", "");
    const auto refused = vyk({"live", "clear-psyche", "quarn"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.std_err, "PSYCHE_RUNNING:quarn-psyche (stop it first)\n");
    EXPECT_TRUE(fs::exists(psyche("quarn") / ".more-done"));
    EXPECT_TRUE(runs_wrapper(wrapper, "quarn"));

    vyk({"live", "stop", "quarn"});
    ASSERT_TRUE(wrapper_ends(wrapper));
    write_file(psyche_wrapper_pid_file("quarn"), std::to_string(wrapper));  // stale
    write_file(psyche("quarn") / "ready", "");
    ASSERT_TRUE(fs::exists(wrapper_state_path("quarn-psyche")));
    const auto done = vyk({"live", "clear-psyche", "quarn"});
    EXPECT_EQ(done.exit_code, 0) << done.std_err;
    EXPECT_EQ(done.std_out, "Cleared quarn-psyche\n");
    for (const fs::path& gone : {wrapper_state_path("quarn-psyche"), psyche("quarn") / ".more-done",
                                 psyche_wrapper_pid_file("quarn"), psyche("quarn") / "ready"})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const fs::path& kept : {info_file("quarn-psyche"), psyche("quarn") / "spool.db", psyche("quarn") / "wrapper.log"})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_EQ(vyk({"live", "clear-psyche"}).std_err, "NO_PERCH: no live agent for this session\n");
}

TEST_F(LiveAgents, ForkCopiesTheContextThenStartsTheNewAgent) {
    ASSERT_TRUE(ensure_agent_worktree("src1"));
    write_file(agent_worktree_path("src1") / "live_context.md", "ctx body\n");
    write_file(agent_worktree_path("src1") / "memformat.xml", "<memformat>x</memformat>");
    const auto r = vyk({"live", "fork", "src1", "new1", "--period", "60"});
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_TRUE(r.std_out.starts_with("Started new1 (psyche new1-psyche, generation 1, wrapper pid ")) << r.std_out;
    EXPECT_EQ(read_file(agent_worktree_path("new1") / "live_context.md"), "ctx body\n");
    EXPECT_EQ(read_file(agent_worktree_path("new1") / "memformat.xml"), "<memformat>x</memformat>");
    EXPECT_EQ(test::git_in(agent_worktree_path("new1"), {"log", "-1", "--format=%s"}),
              "context-save: new1 memformat \xe2\x80\x94 fork");
    EXPECT_TRUE(running_wrapper_pid("new1"));
    EXPECT_EQ(calls("init").size(), 1u);

    const auto ghost = vyk({"live", "fork", "ghost", "new3"});
    EXPECT_EQ(ghost.exit_code, 1);
    EXPECT_EQ(ghost.std_err, "NO_CONTEXT:ghost (no agents/ghost/live_context.md \xe2\x80\x94 nothing to fork)\n");
    test::make_perch({.id = "taken", .state = PerchState::Live});
    EXPECT_EQ(vyk({"live", "fork", "src1", "taken"}).std_err,
              "COLLISION:taken already has a perch (use a different new_id)\n");
    EXPECT_EQ(vyk({"live", "fork", "../x", "n"}).std_err,
              "INVALID_SRC:../x (invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64})\n");
    EXPECT_FALSE(fs::exists(perch_dir("new3-psyche")));
}

TEST_F(LiveAgents, ForkWithoutGitSaysTheCommitFailedAndStillStarts) {
    write_file(agent_worktree_path("src2") / "live_context.md", "by hand\n");
    const auto r = vyk({"live", "fork", "src2", "new2", "--period", "60"}, std::nullopt, {{"PATH", bin().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_NE(r.std_err.find("[fork] tracked commit failed for new2 (payload still on disk): "), std::string::npos)
        << r.std_err;
    EXPECT_TRUE(r.std_out.starts_with("Started new2 (psyche new2-psyche, generation 1, wrapper pid ")) << r.std_out;
    EXPECT_EQ(read_file(agent_worktree_path("new2") / "live_context.md"), "by hand\n");
    ASSERT_TRUE(wait_started("new2"));
}

}  // namespace
}  // namespace vyk
