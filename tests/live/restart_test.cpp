// `restart_psyche_wrapper` in process with the built binary and the fake host: what a Spine does
// once it has judged a wrapper dead.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "live/psyche_status.h"
#include "live/running_wrapper.h"
#include "live/start.h"
#include "perch/paths.h"
#include "perch/wrapper_state.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/live_e2e.h"
#include "support/perch_helpers.h"
#include "sys/cmdline.h"
#include "sys/fd.h"
#include "sys/proc.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;

class Restart : public test::LiveE2E {
protected:
    Restart() { test::make_perch({.id = "quarn", .state = PerchState::Live, .busy = true}); }
    ~Restart() override { end_wrappers_of("quarn"); }
    // A started wrapper, killed: the death a Spine is told about.
    uint32_t start_and_kill(const std::string& period = "45") {
        const auto w = static_cast<uint32_t>(start("quarn", period));
        EXPECT_TRUE(wait_started("quarn"));
        EXPECT_EQ(::kill(static_cast<pid_t>(w), SIGKILL), 0);
        EXPECT_TRUE(test::wait_for([&] { return !is_process_alive(w); }));
        return w;
    }
    RestartResult restart() { return restart_psyche_wrapper("quarn", VYK_BINARY, 1s); }
    static fs::path transcript(const std::string& uuid) {
        return claude_projects_root() / encode_project_path(tracked_root()) / (uuid + ".jsonl");
    }
    size_t boot_rows() const {
        size_t n = 0;
        for (const auto& r : rows("quarn")) n += r.trigger == "boot";
        return n;
    }
};

TEST_F(Restart, ARunningWrapperOrAStoppedPsycheChangesNothing) {
    const auto w = static_cast<uint32_t>(start("quarn", "45"));
    ASSERT_TRUE(wait_started("quarn"));
    const std::string pid_file = test::read_file(psyche_wrapper_pid_file("quarn"));
    const std::string status = test::read_file(psyche_status_path("quarn"));
    auto r = restart();
    EXPECT_EQ(r.kind, RestartKind::running);
    EXPECT_EQ(r.pid, w);
    EXPECT_EQ(test::read_file(psyche_wrapper_pid_file("quarn")), pid_file);
    EXPECT_EQ(test::read_file(psyche_status_path("quarn")), status);

    ASSERT_EQ(::kill(static_cast<pid_t>(w), SIGKILL), 0);
    ASSERT_TRUE(test::wait_for([&] { return !is_process_alive(w); }));
    fs::remove(ready_file("quarn-psyche"));
    r = restart();
    EXPECT_EQ(r.kind, RestartKind::stopped);
    EXPECT_FALSE(find_wrapper_process("quarn"));
    EXPECT_EQ(test::read_file(psyche_status_path("quarn")), status);
}

// A killed wrapper's process leaves the scan once its first thread has exited, its lock once the
// last has: a restart that comes in between waits for that end and restarts.
TEST_F(Restart, AWrapperLockReleasedAMomentAfterTheKillIsNoWrapperRunning) {
    start_and_kill();
    auto lock = open_fd(wrapper_lock_file("quarn"), O_RDWR);
    ASSERT_TRUE(lock);
    // The dead wrapper's last thread (the real one may still be closing).
    ASSERT_TRUE(test::wait_for([&] { return ::flock(lock->get(), LOCK_EX | LOCK_NB) == 0; }));
    // It lets go once the restart has found the lock held: the restart's look opens the file.
    const Fd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(watch.get(), wrapper_lock_file("quarn").c_str(), IN_OPEN), 0);
    std::thread closing([&] {
        pollfd p{watch.get(), POLLIN, 0};
        (void)::poll(&p, 1, 30'000);
        lock->reset();
    });
    const auto r = restart();
    closing.join();
    EXPECT_EQ(r.kind, RestartKind::take_over) << r.error;
    EXPECT_NE(r.pid, 0u);
}

TEST_F(Restart, AValidStateOfThisGenerationIsTakenOver) {
    const test::ScopedEnv session("VYK_SESSION_ID", "self-session");
    const uint32_t dead = start_and_kill();
    const auto state = read_wrapper_state("quarn-psyche");
    ASSERT_TRUE(state);
    const auto r = restart();
    ASSERT_EQ(r.kind, RestartKind::take_over) << r.error;
    EXPECT_EQ(r.dead_pid, dead);
    EXPECT_EQ(r.gen, 1u);
    EXPECT_EQ(test::read_file(psyche_wrapper_pid_file("quarn")), std::to_string(r.pid));
    EXPECT_EQ(read_cmdline(r.pid),
              (std::vector<std::string>{VYK_BINARY, "_psyche-wrapper", "quarn", "45", "1",
                                        read_psyche_status("quarn")->session_name}));
    const auto env = split_cmdline(test::read_file("/proc/" + std::to_string(r.pid) + "/environ"));
    EXPECT_EQ(std::count(env.begin(), env.end(), "QEL_WRAPPER_HANDOFF=1"), 1);
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const auto& e) { return e.starts_with("VYK_SESSION_ID="); }), 0);
    EXPECT_TRUE(test::wait_for([&] {
        const auto lines = log_lines("quarn");
        return std::find(lines.begin(), lines.end(), "HANDOFF: skipping init_session, rehydrated from wrapper-state.json") !=
               lines.end();
    }));
    EXPECT_EQ(read_psyche_status("quarn")->generation, 1u);
    EXPECT_EQ(read_wrapper_state("quarn-psyche")->session_uuid, state->session_uuid);
    EXPECT_EQ(calls("init").size(), 1u);
}

struct ColdCase {
    const char* name;
    int spoil;  // 0: no state file, 1: a state of an older generation, 2: no transcript, 3: no wrapper.period
    std::string period;
};
void PrintTo(const ColdCase& c, std::ostream* os) { *os << c.name; }
class ColdRestart : public Restart, public ::testing::WithParamInterface<ColdCase> {};

TEST_P(ColdRestart, StartsTheNextGenerationWithoutABump) {
    start_and_kill();
    const auto state = read_wrapper_state("quarn-psyche");
    ASSERT_TRUE(state);
    switch (GetParam().spoil) {
    case 0: fs::remove(wrapper_state_path("quarn-psyche")); break;
    case 1: ASSERT_TRUE(write_wrapper_state("quarn-psyche", {state->session_uuid, 0, state->last_fresh_launch_epoch})); break;
    case 2: fs::remove(transcript(state->session_uuid)); break;
    case 3:
        fs::remove(wrapper_state_path("quarn-psyche"));
        fs::remove(wrapper_period_file("quarn"));
        break;
    }
    const std::string ids = test::read_file(proj() / ".claude" / "LIVE_AGENT_IDS.json");
    const auto r = restart();
    ASSERT_EQ(r.kind, RestartKind::cold) << r.error;
    EXPECT_EQ(r.gen, 2u);
    EXPECT_EQ(read_psyche_status("quarn")->generation, 2u);
    EXPECT_EQ((*read_cmdline(r.pid))[3], GetParam().period);
    // The log of the new generation (the old one is sealed) holds its boot row.
    EXPECT_EQ(boot_rows(), 1u);
    ASSERT_FALSE(rows("quarn").empty());
    EXPECT_EQ(rows("quarn").back().session_uuid, read_wrapper_state("quarn-psyche")->session_uuid);
    EXPECT_NE(rows("quarn").back().session_uuid, state->session_uuid);
    EXPECT_EQ(calls("init").size(), 2u);
    EXPECT_EQ(test::read_file(proj() / ".claude" / "LIVE_AGENT_IDS.json"), ids);
}

INSTANTIATE_TEST_SUITE_P(Cases, ColdRestart,
                         ::testing::Values(ColdCase{"no_state", 0, "45"}, ColdCase{"older_generation", 1, "45"},
                                           ColdCase{"no_transcript", 2, "45"}, ColdCase{"no_period_file", 3, "1200"}),
                         test::CaseName{});

TEST_F(Restart, AStartThatCameInDuringTheLeftoverGraceWins) {
    start_and_kill();
    fs::remove(wrapper_state_path("quarn-psyche"));  // a cold start is what the restart would do
    // A dead session leader whose member outlives SIGTERM holds the restart in its grace; the member
    // notes the signal ("termed"), so the test knows when the grace has begun.
    ASSERT_EQ(::mkfifo((tmp() / "idle").c_str(), 0600), 0);
    test::write_file(tmp() / "leader.sh",
                     "bash -c 'trap \": > termed\" TERM; exec 9<>idle; : > trapped; while :; do read -t 30 -u 9 line; done' &\n"
                     "echo $! > member; exit 0\n");
    test::Child leader({"/usr/bin/setsid", "/bin/sh", "leader.sh"}, {.env = {}, .cwd = tmp()});
    ASSERT_TRUE(test::wait_for([&] {
        return fs::exists(tmp() / "member") && fs::exists(tmp() / "trapped") && !is_process_alive(leader.pid());
    }));
    const auto member = static_cast<uint32_t>(std::stoul(test::read_file(tmp() / "member")));
    ASSERT_EQ(session_members(static_cast<uint32_t>(leader.pid())), std::vector<uint32_t>{member});
    test::write_file(psyche_wrapper_pid_file("quarn"), std::to_string(leader.pid()));
    const std::string status = test::read_file(psyche_status_path("quarn"));
    // The wrapper a user's `live start` spawned meanwhile: it holds this home's wrapper lock open.
    test::write_file(tmp() / "_psyche-wrapper", "exec 9<" + test::as_text(wrapper_lock_file("quarn")).string() + "\nsleep 30; true\n");
    std::optional<test::Child> started;
    // The start comes in once the grace has begun, and the grace ends (the member is killed) once
    // the started wrapper shows: however slow the machine, the start falls within the grace.
    std::thread user([&] {
        if (test::wait_for([&] { return fs::exists(tmp() / "termed"); }, 30s)) {
            started.emplace(std::vector<std::string>{"/bin/sh", "_psyche-wrapper", "quarn"},
                            test::ChildOptions{.env = {}, .cwd = tmp()});
            test::wait_for([&] { return find_wrapper_process("quarn").has_value(); }, 30s);
        }
        ::kill(static_cast<pid_t>(member), SIGKILL);
    });
    const auto r = restart_psyche_wrapper("quarn", VYK_BINARY, 60s);
    user.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(r.kind, RestartKind::running) << r.error;
    EXPECT_EQ(r.pid, static_cast<uint32_t>(started->pid()));
    EXPECT_EQ(r.ended, std::vector<uint32_t>{member});
    EXPECT_EQ(test::read_file(psyche_status_path("quarn")), status);
    EXPECT_EQ(calls("init").size(), 1u);
}

TEST_F(Restart, AColdStartWithoutSelfChangesNothing) {
    start_and_kill();
    fs::remove(wrapper_state_path("quarn-psyche"));
    fs::remove(ready_file("quarn"));
    const std::string status = test::read_file(psyche_status_path("quarn"));
    const auto r = restart();
    EXPECT_EQ(r.kind, RestartKind::self_gone);
    EXPECT_EQ(test::read_file(psyche_status_path("quarn")), status);
    EXPECT_FALSE(find_wrapper_process("quarn"));
    EXPECT_TRUE(fs::exists(ready_file("quarn-psyche")));
    EXPECT_EQ(calls("init").size(), 1u);
}

TEST_F(Restart, AColdStartThatFailsLeavesThePsycheDeadNotStopped) {
    start_and_kill();
    fs::remove(wrapper_state_path("quarn-psyche"));
    const std::string status = test::read_file(psyche_status_path("quarn"));
    // A program that ends at once stands for a wrapper that cannot start.
    const auto r = restart_psyche_wrapper("quarn", "/bin/true", 1s);
    EXPECT_EQ(r.kind, RestartKind::failed);
    EXPECT_NE(r.error.find("ended at its start"), std::string::npos) << r.error;
    EXPECT_EQ(test::read_file(psyche_status_path("quarn")), status);
    EXPECT_TRUE(fs::exists(ready_file("quarn-psyche")));  // a Spine may try again
}

TEST_F(Restart, AMessageTheDeadWrapperHeldReachesItsSuccessor) {
    script("resume.wait", (tmp() / "release").string());
    const auto w = static_cast<uint32_t>(start("quarn", "45"));
    ASSERT_TRUE(wait_started("quarn"));
    EXPECT_EQ(vyk({"send", "quarn-psyche", "alice"}, "hold on").exit_code, 0);
    const auto resumes_of_it = [&] {
        size_t n = 0;
        for (const auto& c : calls("resume")) n += c.dump().find("hold on") != std::string::npos;
        return n;
    };
    // The host run holds the message when the wrapper is killed.
    ASSERT_TRUE(test::wait_for([&] { return resumes_of_it() == 1; }));
    ASSERT_EQ(::kill(static_cast<pid_t>(w), SIGKILL), 0);
    ASSERT_TRUE(test::wait_for([&] { return !is_process_alive(w); }));
    test::write_file(tmp() / "release", "");
    const auto r = restart();
    ASSERT_EQ(r.kind, RestartKind::take_over) << r.error;
    EXPECT_TRUE(test::wait_for([&] { return session_members(w).empty(); }));  // nothing of the dead wrapper
    EXPECT_TRUE(test::wait_for([&] { return resumes_of_it() == 2; }, 30s)) << test::read_file(psyche("quarn") / "wrapper.log");
    EXPECT_EQ(calls("init").size(), 1u);
}

}  // namespace
}  // namespace vyk
