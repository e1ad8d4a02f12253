// The logs of the wrapper and the supervisors through the real binary: a start whose log cannot
// be written says so and starts nothing; something other than a file put in a log's place
// (or in the place of "undelivered.jsonl") while they run holds none of them, and SIGTERM ends
// them; a wrapper or supervisor that cannot take its lock writes why where the start points.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>

#include "live/boot_spine.h"
#include "live/psyche_status.h"
#include "messaging/deliver.h"
#include "perch/paths.h"
#include "support/case_name.h"
#include "support/live_e2e.h"
#include "support/perch_helpers.h"
#include "sys/proc.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class LogFilesE2E : public test::LiveE2E {
public:
    // Self, for boot-spine; busy, so no orphan check ends a wrapper.
    LogFilesE2E() { test::make_perch({.id = "quarn", .state = PerchState::Live, .busy = true}); }
    ~LogFilesE2E() override {
        for (const auto pid : {running_spine_pid("quarn"), running_touch_pid("quarn")}) {
            if (!pid) continue;
            ::kill(static_cast<pid_t>(*pid), SIGTERM);
            if (!test::wait_for([&] { return !is_process_alive(*pid); }, 15s)) test::kill_started(static_cast<pid_t>(*pid));
        }
        end_wrappers_of("quarn");
    }
    using LiveE2E::psyche;
    fs::path wrapper_log() const { return psyche("quarn") / "wrapper.log"; }
    fs::path spine_log() const { return spine_log_path("quarn"); }
    static void fifo_at(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::error_code ec;
        fs::remove(p, ec);
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    }
    static bool ends(uint32_t pid) {
        return test::wait_for([&] { return !is_process_alive(pid); }, 30s);
    }
    // The lines of `log` without their "[HH:MM:SS] " stamps.
    static std::vector<std::string> lines_of(const fs::path& log) {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::is_regular_file(log, ec)) return out;
        std::istringstream in(read_file(log));
        static const std::regex stamp(R"(^\[\d\d:\d\d:\d\d\] )");
        for (std::string l; std::getline(in, l);) out.push_back(std::regex_replace(l, stamp, ""));
        return out;
    }
};

// ---- A log that cannot be written --------------------------------------------------------------

struct RefusedStartCase {
    const char* name;
    std::function<void(LogFilesE2E&)> arrange;
    std::vector<std::string> args;
    std::string err;  // "{home}" stands for the home
};
void PrintTo(const RefusedStartCase& c, std::ostream* os) { *os << c.name; }

class RefusedStart : public LogFilesE2E, public ::testing::WithParamInterface<RefusedStartCase> {};

// Refused at once, the log named, nothing started and nothing left half-done.
TEST_P(RefusedStart, ExitsOneNamingTheLog) {
    const RefusedStartCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(c.arrange(*this));
    const auto r = vyk(c.args);
    EXPECT_EQ(r.exit_code, 1);
    std::string err = c.err;
    err.replace(err.find("{home}"), 6, home().string());
    EXPECT_EQ(r.std_err, err);
    EXPECT_EQ(r.std_out, "");
    EXPECT_FALSE(running_wrapper_pid("quarn"));
    EXPECT_FALSE(running_spine_pid("quarn"));
    EXPECT_FALSE(fs::exists(ready_file("quarn-psyche")));
    EXPECT_FALSE(read_psyche_status("quarn"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedStart,
    ::testing::Values(
        RefusedStartCase{"wrapper_log_fifo", [](LogFilesE2E& t) { t.fifo_at(t.psyche("quarn") / "wrapper.log"); },
                         {"live", "start", "quarn"},
                         "cannot start the wrapper of quarn: its log cannot be written: "
                         "{home}/vykery/quarn-psyche/wrapper.log: not a regular file\n"},
        RefusedStartCase{"wrapper_log_directory",
                         [](LogFilesE2E& t) { fs::create_directories(t.psyche("quarn") / "wrapper.log"); },
                         {"live", "start", "quarn"},
                         "cannot start the wrapper of quarn: its log cannot be written: "
                         "{home}/vykery/quarn-psyche/wrapper.log: not a regular file\n"},
        RefusedStartCase{"spine_log_fifo", [](LogFilesE2E&) { LogFilesE2E::fifo_at(spine_log_path("quarn")); },
                         {"live", "boot-spine", "quarn"},
                         "cannot start the Spine of quarn: its log cannot be written: "
                         "{home}/vykery/quarn-spine/spine.log: not a regular file\n"}),
    test::CaseName{});

// ---- Something other than a file in a log's place, while they run --------------------------------

struct InPlaceCase {
    const char* name;
    bool spine;                                // the Spine and its Touch, else the wrapper alone
    std::function<fs::path(LogFilesE2E&)> at;  // where the FIFO goes
    const char* resume_rc;                     // the host's answer to a resume
};
void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

class FifoInPlace : public LogFilesE2E, public ::testing::WithParamInterface<InPlaceCase> {};

// Each goes on with its work, and a SIGTERM ends it.
TEST_P(FifoInPlace, HoldsNothingAndSigtermEndsIt) {
    const InPlaceCase& c = GetParam();
    script("resume.rc", c.resume_rc);
    const pid_t wrapper = start("quarn");
    ASSERT_TRUE(wait_started("quarn"));
    std::vector<uint32_t> supervisors;
    if (c.spine) {
        const auto r = vyk({"live", "boot-spine", "quarn"});
        ASSERT_EQ(r.exit_code, 0) << r.std_err;
        ASSERT_TRUE(test::wait_for([&] {
            const auto l = lines_of(spine_log());
            return std::find(l.begin(), l.end(), "touch: quarn-psyche running (wrapper pid " + std::to_string(wrapper) + ")") != l.end();
        }, 30s)) << read_file(spine_log());
        supervisors = {*running_spine_pid("quarn"), *running_touch_pid("quarn")};
    }
    ASSERT_NO_FATAL_FAILURE(fifo_at(c.at(*this)));

    if (c.spine) {
        // The Spine logs what it ignores; the Touch logs the psyche's stop it sees next.
        EXPECT_EQ(vyk({"send", "quarn-spine", "forger"}, "hello").exit_code, 0);
        EXPECT_EQ(vyk({"send", "quarn-spine", "forger"}, "again").exit_code, 0);  // the first was handled
        EXPECT_EQ(vyk({"stop", "quarn-psyche"}).exit_code, 0);
        ASSERT_TRUE(wrapper_ends(wrapper));
        for (const uint32_t pid : supervisors) {
            ::kill(static_cast<pid_t>(pid), SIGTERM);  // processes this test started
            EXPECT_TRUE(ends(pid)) << pid;
        }
        return;
    }
    ASSERT_NE(deliver_body_reported("quarn-psyche", "alice", "ping").path, DeliveryPath::failed);
    // The wrapper works on: the host gets the message (three times when it never takes it), and
    // its next poll begins.
    const size_t runs = std::string(c.resume_rc) == "0" ? 1 : 3;
    ASSERT_TRUE(test::wait_for([&] { return calls("resume").size() >= runs; }, 60s));
    ASSERT_TRUE(test::wait_for([&] {
        for (const pid_t pid : test::children_of(wrapper))
            if (const auto argv = read_cmdline(pid); argv && argv->size() > 2 && (*argv)[1] == "poll") return true;
        return false;
    }, 30s));
    ::kill(wrapper, SIGTERM);  // a wrapper this test started
    EXPECT_TRUE(wrapper_ends(wrapper));
    if (std::string(c.resume_rc) != "0") {
        // The message that could not be set aside is still in the journal, kept.
        bool kept = false;
        for (const auto& e : fs::directory_iterator(psyche("quarn")))
            kept |= e.path().filename().string().starts_with("inflight.jsonl.corrupt-") &&
                    read_file(e.path()).find("ping") != std::string::npos;
        EXPECT_TRUE(kept);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FifoInPlace,
    ::testing::Values(InPlaceCase{"wrapper_log", false, [](LogFilesE2E& t) { return t.wrapper_log(); }, "0"},
                      InPlaceCase{"undelivered", false,
                                  [](LogFilesE2E& t) { return t.psyche("quarn") / "undelivered.jsonl"; }, "1"},
                      InPlaceCase{"spine_log", true, [](LogFilesE2E& t) { return t.spine_log(); }, "0"}),
    test::CaseName{});

// ---- A lock that cannot be taken ---------------------------------------------------------------

struct LockCase {
    const char* name;
    std::function<void(LogFilesE2E&)> arrange;
    std::vector<std::string> args;
    std::string err;   // regex
    bool spine;        // the log is spine.log, else wrapper.log
    std::string line;  // the log's line; "{home}" stands for the home
};
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class LockRefused : public LogFilesE2E, public ::testing::WithParamInterface<LockCase> {};

// The start points at the log, and the log says why.
TEST_P(LockRefused, TheLogTheStartNamesSaysWhy) {
    const LockCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(c.arrange(*this));
    const auto r = vyk(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(std::regex_match(r.std_err, std::regex(c.err))) << r.std_err;
    std::string line = c.line;
    line.replace(line.find("{home}"), 6, home().string());
    const auto lines = lines_of(c.spine ? spine_log() : wrapper_log());
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << testing::PrintToString(lines);
    EXPECT_FALSE(running_wrapper_pid("quarn"));
    EXPECT_FALSE(running_spine_pid("quarn"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockRefused,
    ::testing::Values(
        LockCase{"wrapper_lock_directory",
                 [](LogFilesE2E& t) { fs::create_directories(t.psyche("quarn") / "wrapper.lock"); },
                 {"live", "start", "quarn"},
                 "the wrapper of quarn \\(pid \\d+\\) ended at its start; see .*/quarn-psyche/wrapper\\.log\n",
                 false,
                 "_psyche-wrapper: not started: {home}/vykery/quarn-psyche/wrapper.lock: Is a directory"},
        LockCase{"wrapper_lock_fifo",
                 [](LogFilesE2E& t) { ASSERT_NO_FATAL_FAILURE(LogFilesE2E::fifo_at(t.psyche("quarn") / "wrapper.lock")); },
                 {"live", "start", "quarn"},
                 "the wrapper of quarn \\(pid \\d+\\) ended at its start; see .*/quarn-psyche/wrapper\\.log\n",
                 false,
                 "_psyche-wrapper: not started: {home}/vykery/quarn-psyche/wrapper.lock: not a regular file"},
        LockCase{"spine_lock_directory",
                 [](LogFilesE2E&) { fs::create_directories(perch_dir("quarn-spine") / "spine.lock"); },
                 {"live", "boot-spine", "quarn"},
                 "SPINE_NOT_STARTED:quarn-spine \\(see its spine\\.log\\)\n",
                 true,
                 "_spine-wrapper: not started: {home}/vykery/quarn-spine/spine.lock: Is a directory"}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
