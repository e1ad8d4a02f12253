// `live start` against what a killed or half-started wrapper leaves behind, or a running one whose
// lock file was removed, through the real binary and the fake host: what it prints and changes,
// and that a message the killed wrapper held reaches the next wrapper's host session.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "live/psyche_status.h"
#include "messaging/deliver.h"
#include "messaging/inflight.h"
#include "perch/wrapper_state.h"
#include "support/case_name.h"
#include "support/live_e2e.h"
#include "support/child.h"
#include "sys/file_lock.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::read_file;

class LiveStartTable : public test::LiveE2E {
protected:
    // A pid that is surely dead: a child that has ended and been reaped.
    static pid_t dead_pid() {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
    }
    std::vector<pid_t> polls_of(pid_t wrapper) const {
        std::vector<pid_t> out;
        for (const pid_t pid : test::children_of(wrapper))
            if (const auto argv = read_cmdline(pid); argv && argv->size() > 2 && (*argv)[1] == "poll") out.push_back(pid);
        return out;
    }

    pid_t first = 0;      // a wrapper the case started before the start under test
    EnvList start_env;    // set on the start under test
};

enum class Before { lost_pid_file, stale_pid_file, first_init_fails, host_program_missing };

struct StartCase {
    const char* name;
    Before before;
    std::string out;  // regex; "{first}" stands for the pid of the case's own first wrapper
    std::string err;  // regex
    int exit_code;
    uint32_t generation;  // of the status record afterwards; 0: no record
    int boot_init;        // the init call whose session is the one boot row and the state; -1: none
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartTable : public LiveStartTable, public ::testing::WithParamInterface<StartCase> {
protected:
    void arrange(Before before) {
        switch (before) {
        case Before::lost_pid_file:
            first = start("quarn");
            ASSERT_TRUE(wait_started("quarn"));
            fs::remove(psyche_wrapper_pid_file("quarn"));
            break;
        case Before::stale_pid_file:
            test::write_file(psyche_wrapper_pid_file("quarn"), std::to_string(dead_pid()));
            break;
        case Before::first_init_fails:  // its session is published, then the run fails
            script("init.1.rc", "1");
            break;
        case Before::host_program_missing:
            fs::remove(bin() / "claude");
            start_env = {{"PATH", bin().string() + ":/usr/bin:/bin"}};
            break;
        }
    }
};

TEST_P(StartTable, SaysWhatHappenedAndRecordsOnlyATakenSession) {
    const StartCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(arrange(c.before));
    const auto r = vyk({"live", "start", "quarn", "--period", "60"}, std::nullopt, start_env);
    std::string out = c.out;
    if (const size_t at = out.find("{first}"); at != std::string::npos) out.replace(at, 7, std::to_string(first));
    EXPECT_TRUE(std::regex_match(r.std_out, std::regex(out))) << r.std_out;
    EXPECT_TRUE(std::regex_match(r.std_err, std::regex(c.err))) << r.std_err;
    EXPECT_EQ(r.exit_code, c.exit_code);

    const auto status = read_psyche_status("quarn");
    EXPECT_EQ(status ? status->generation : 0u, c.generation);
    if (c.boot_init < 0) {
        EXPECT_TRUE(rows("quarn").empty());
        EXPECT_FALSE(fs::exists(wrapper_state_path("quarn-psyche")));
        EXPECT_FALSE(fs::exists(psyche("quarn") / "ready"));
        EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("quarn")));
        EXPECT_TRUE(calls("init").empty());
        return;
    }
    // The boot row and the state name the session the host took, once it took it.
    ASSERT_TRUE(test::wait_for([&] { return static_cast<int>(calls("init").size()) > c.boot_init; },
                               std::chrono::seconds(30)));
    const std::string uuid = calls("init")[c.boot_init]["argv"][2];
    EXPECT_TRUE(test::wait_for([&] {
        const auto r = rows("quarn");
        return r.size() == 1 && r[0].trigger == "boot" && r[0].session_uuid == uuid;
    }, std::chrono::seconds(30))) << read_file(psyche("quarn") / "wrapper.log");
    const auto state = read_wrapper_state("quarn-psyche");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->session_uuid, uuid);
    EXPECT_EQ(calls("init").size(), static_cast<size_t>(c.boot_init + 1));
    const auto running = running_wrapper_pid("quarn");
    ASSERT_TRUE(running);
    if (first != 0) {
        EXPECT_EQ(*running, static_cast<uint32_t>(first));  // no second wrapper
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartTable,
    ::testing::Values(
        StartCase{"LostPidFile", Before::lost_pid_file, "quarn: wrapper already running \\(pid {first}\\)\n", "", 0, 1,
                  0},
        StartCase{"StalePidFileOfADeadPid", Before::stale_pid_file,
                  "Started quarn \\(psyche quarn-psyche, generation 1, wrapper pid \\d+\\)\n", "", 0, 1, 0},
        // The first try's session never began: the second try's is the boot row.
        StartCase{"FirstInitFailsThenSucceeds", Before::first_init_fails,
                  "Started quarn \\(psyche quarn-psyche, generation 1, wrapper pid \\d+\\)\n", "", 0, 1, 1},
        StartCase{"HostProgramMissing", Before::host_program_missing, "",
                  "the wrapper of quarn \\(pid \\d+\\) ended at its start; see .*/quarn-psyche/wrapper\\.log\n", 1,
                  0, -1}),
    test::CaseName{});

// SIGKILL of a wrapper holding a message: right after its inner poll returned it, or while a host
// run of it waits. The next start's wrapper gets the message; nothing of the old one lives on.
struct KillCase {
    const char* name;
    bool in_host_run;
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KillTable : public LiveStartTable, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillTable, TheMessageReachesTheNextWrappersSessionAndNothingOfTheOldOneRuns) {
    // The first host run answers only once the old wrapper and all it ran are gone: however slow
    // the machine, the kill lands before the old wrapper could have had its answer.
    script("resume.1.wait", (tmp() / "old-gone").string());
    const pid_t old = start("quarn");
    ASSERT_TRUE(wait_started("quarn"));
    ASSERT_NE(deliver_body_reported("quarn-psyche", "alice", "ping").path, DeliveryPath::failed);
    ASSERT_TRUE(test::wait_for([&] {
        if (GetParam().in_host_run) return calls("resume").size() == 1;
        for (const auto& l : log_lines("quarn"))
            if (l.starts_with("poll returned ")) return true;
        return false;
    }, std::chrono::seconds(30))) << read_file(psyche("quarn") / "wrapper.log");
    const std::vector<pid_t> children = test::children_of(old);
    if (GetParam().in_host_run) {
        EXPECT_EQ(children.size(), 1u);  // the waiting host run
    }
    ::kill(old, SIGKILL);  // a wrapper this test started
    ASSERT_TRUE(wrapper_ends(old));
    EXPECT_TRUE(test::wait_for([&] {
        for (const pid_t pid : children)
            if (test::pid_running(pid)) return false;
        return true;
    }, std::chrono::seconds(30)));
    test::write_file(tmp() / "old-gone", "");

    const pid_t next = start("quarn");
    ASSERT_NE(next, 0);
    ASSERT_TRUE(test::wait_for([&] { return calls("init").size() == 2; }, std::chrono::seconds(30)));
    const std::string uuid = calls("init")[1]["argv"][2];
    EXPECT_TRUE(test::wait_for([&] {
        for (const auto& call : calls("resume"))
            if (call["argv"][2] == uuid && call["stdin"].get<std::string>().find(">ping</EVENT>") != std::string::npos)
                return true;
        return false;
    }, std::chrono::seconds(30))) << read_file(psyche("quarn") / "wrapper.log");
    EXPECT_TRUE(test::wait_for([&] { return polls_of(next).size() == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(test::wait_for([&] { return !fs::exists(inflight_journal_path("quarn-psyche")); }));
}

INSTANTIATE_TEST_SUITE_P(Cases, KillTable,
                         ::testing::Values(KillCase{"AfterThePollReturned", false}, KillCase{"DuringAHostRun", true}),
                         test::CaseName{});

// A wrapper whose "wrapper.lock" someone removed (people remove lock files when something looks
// stuck) holds the removed file open and runs on: a start counts it as running, through the pid
// file or, with that lost too, the /proc scan; a wrapper started beside it by hand refuses in its
// lock step. One wrapper and one session go on, and a message reaches the host once.
struct RemovedLockCase {
    const char* name;
    std::vector<std::string> args;  // the second start, in the project
    bool lose_pid_file;
    std::string out, err;  // "{first}" stands for the running wrapper's pid
    int exit_code;
};
void PrintTo(const RemovedLockCase& c, std::ostream* os) { *os << c.name; }

class RemovedLockTable : public LiveStartTable, public ::testing::WithParamInterface<RemovedLockCase> {};

TEST_P(RemovedLockTable, TheRunningWrapperCountsAndNoSecondOneRuns) {
    const RemovedLockCase& c = GetParam();
    first = start("quarn");
    ASSERT_NE(first, 0);
    ASSERT_TRUE(wait_started("quarn"));
    ASSERT_TRUE(fs::remove(wrapper_lock_file("quarn")));
    if (c.lose_pid_file) {
        ASSERT_TRUE(fs::remove(psyche_wrapper_pid_file("quarn")));
    }
    // Bounded: a second wrapper that is not refused runs on, and is ended at the bound.
    const test::RunResult r =
        test::run_vyk_plain(c.args, std::nullopt, {{"COMPUTERNAME", "testhost"}}, std::chrono::seconds(20), proj());
    const auto with_first = [&](std::string text) {
        if (const size_t at = text.find("{first}"); at != std::string::npos) text.replace(at, 7, std::to_string(first));
        return text;
    };
    EXPECT_EQ(r.out, with_first(c.out));
    EXPECT_EQ(r.err, with_first(c.err));
    EXPECT_EQ(r.exit_code, c.exit_code);

    // The wrappers of quarn in this home (tests run side by side), told by their environment.
    std::vector<uint32_t> wrappers;
    for (const uint32_t pid :
         find_processes([](const std::vector<std::string>& argv) { return argv_runs_psyche_wrapper_of(argv, "quarn"); })) {
        const FileRead environ = read_whole_file(("/proc/" + std::to_string(pid) + "/environ").c_str());
        const auto vars = split_cmdline(environ.bytes);
        if (std::find(vars.begin(), vars.end(), "QEL_HOME=" + home().string()) != vars.end()) wrappers.push_back(pid);
    }
    EXPECT_EQ(wrappers, std::vector<uint32_t>{static_cast<uint32_t>(first)});
    EXPECT_EQ(running_wrapper_pid("quarn"), static_cast<uint32_t>(first));
    const auto status = read_psyche_status("quarn");
    EXPECT_EQ(status ? status->generation : 0u, 1u);
    ASSERT_NE(deliver_body_reported("quarn-psyche", "alice", "ping").path, DeliveryPath::failed);
    const auto pings = [&] {
        const auto resumes = calls("resume");
        return std::count_if(resumes.begin(), resumes.end(), [](const auto& call) {
            return call["stdin"].template get<std::string>().find(">ping</EVENT>") != std::string::npos;
        });
    };
    ASSERT_TRUE(test::wait_for([&] { return pings() > 0; }, std::chrono::seconds(30)))
        << read_file(psyche("quarn") / "wrapper.log");
    EXPECT_EQ(pings(), 1);
    EXPECT_EQ(calls("init").size(), 1u);  // one session
    end_wrappers_of("quarn");             // a second one too, were there one
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemovedLockTable,
    ::testing::Values(
        RemovedLockCase{"live_start", {"live", "start", "quarn", "--period", "60"}, false,
                        "quarn: wrapper already running (pid {first})\n", "", 0},
        RemovedLockCase{"live_start_without_the_pid_file", {"live", "start", "quarn", "--period", "60"}, true,
                        "quarn: wrapper already running (pid {first})\n", "", 0},
        RemovedLockCase{"a_wrapper_by_hand", {"_psyche-wrapper", "quarn", "60", "1", "quarn-psyche-1-00-00"}, false, "",
                        "_psyche-wrapper: another wrapper runs for quarn-psyche (pid {first})\n", 1}),
    test::CaseName{});

// A start waits for the psyche's start lock while another start, restart or stop holds it, and
// changes nothing before it has it: going on without it let two starts clear each other's wrapper.
TEST_F(LiveStartTable, AStartWaitsForAHeldStartLockAndChangesNothingMeanwhile) {
    fs::create_directories(psyche("quarn"));
    std::optional<Result<FileLock>> held(FileLock::at(psyche_start_lock_file("quarn"), std::chrono::seconds(1)));
    ASSERT_TRUE(*held) << held->error();
    auto started = std::async(std::launch::async, [&] { return vyk({"live", "start", "quarn", "--period", "60"}); });
    // Longer than a start used to wait before it went on unlocked.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("quarn")));
    EXPECT_FALSE(fs::exists(psyche_status_path("quarn")));
    held.reset();
    const auto r = started.get();
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_TRUE(wait_started("quarn"));
}

}  // namespace
}  // namespace vyk
