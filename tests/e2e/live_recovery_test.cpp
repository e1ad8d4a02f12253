// What `live start` and `live stop` do after a wrapper died or a file was lost, through the real
// binary with real wrappers over the fake host: the processes a killed wrapper's host runs left
// are ended (and no other), and an unreadable status record does not restart the numbering.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "live/psyche_status.h"
#include "perch/wrapper_state.h"
#include "support/case_name.h"
#include "support/git_helpers.h"
#include "support/live_e2e.h"
#include "support/proc_helpers.h"
#include "sys/proc.h"
#include "tracked/sessions_log.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

struct LeftoverCase {
    const char* name;
    std::vector<std::string> args;
};
void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class DeadWrapperLeftovers : public test::LiveE2E, public ::testing::WithParamInterface<LeftoverCase> {
protected:
    ~DeadWrapperLeftovers() override {
        // A tool the fix failed to end is still the test's to end.
        if (tool_ > 0 && test::pid_running(tool_)) {
            const auto argv = read_cmdline(tool_);
            if (argv && argv->size() == 2 && (*argv)[0] == "sleep" && (*argv)[1] == "600") ::kill(tool_, SIGKILL);
        }
    }
    pid_t tool_ = 0;
};

TEST_P(DeadWrapperLeftovers, AreEndedAndNothingElse) {
    // The psyche's first host run leaves a tool running, as a host's background command would.
    const fs::path spawned = tmp() / "spawned";
    script("init.spawn", spawned.string());
    const pid_t w = start("quarn");
    ASSERT_GT(w, 0);
    ASSERT_TRUE(wait_started("quarn"));
    ASSERT_TRUE(test::wait_for([&] { return fs::exists(spawned) && !read_file(spawned).empty(); }));
    tool_ = std::stoi(read_file(spawned));
    ASSERT_TRUE(test::pid_running(tool_));
    ASSERT_EQ(::getsid(tool_), w);  // of the wrapper's session, in a process group of its own
    ASSERT_NE(::getpgid(tool_), w);
    test::SleepChild stranger;  // of another session: never to be signalled
    ASSERT_GT(stranger.pid(), 0);

    ASSERT_EQ(::kill(w, SIGKILL), 0);
    ASSERT_TRUE(wrapper_ends(w));
    EXPECT_TRUE(test::pid_running(tool_));  // what the kill alone leaves

    const auto r = vyk(GetParam().args);
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_TRUE(test::wait_for([&] { return !test::pid_running(tool_); }, 30s)) << "tool pid " << tool_;
    EXPECT_TRUE(test::pid_running(stranger.pid()));
}

INSTANTIATE_TEST_SUITE_P(Commands, DeadWrapperLeftovers,
                         ::testing::Values(LeftoverCase{"live_start", {"live", "start", "quarn", "--period", "60"}},
                                           LeftoverCase{"live_stop", {"live", "stop", "quarn"}},
                                           LeftoverCase{"reboot", {"reboot", "quarn"}}),
                         test::CaseName{});

// What still shows the generation once the status record is torn.
struct TornStatusCase {
    const char* name;
    bool keep_state;             // the dead generation's "wrapper-state.json" (gen 3) stays
    std::optional<uint32_t> seal;  // a "seal gen N" commit in the sessions log
    uint32_t next;               // the generation the start must take
};
void PrintTo(const TornStatusCase& c, std::ostream* os) { *os << c.name; }

class TornStatusRecord : public test::LiveE2E, public ::testing::WithParamInterface<TornStatusCase> {};

TEST_P(TornStatusRecord, DoesNotRestartTheNumbering) {
    const TornStatusCase& c = GetParam();
    write_psyche_status("quarn", {2, "quarn-psyche-2-00-00", "2026-01-01T00:00:00+00:00"});
    const pid_t w = start("quarn");
    ASSERT_TRUE(wait_started("quarn"));
    ASSERT_EQ(read_psyche_status("quarn")->generation, 3u);
    ASSERT_EQ(vyk({"live", "stop", "quarn"}).exit_code, 0);
    ASSERT_TRUE(wrapper_ends(w));
    ASSERT_EQ(read_wrapper_state("quarn-psyche")->gen, 3u);
    if (!c.keep_state) fs::remove(wrapper_state_path("quarn-psyche"));
    if (c.seal) {
        ASSERT_TRUE(append_session_entry("quarn", "e0616fa0-1234-4678-9abc-deadbeefcafe", "pulse"));
        ASSERT_TRUE(seal_and_rotate("quarn", *c.seal));
    }
    const std::string torn = R"({"generation":3,"session_na)";
    write_file(psyche_status_path("quarn"), torn);

    const auto r = vyk({"live", "start", "quarn", "--period", "60"});
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_TRUE(std::regex_search(
        r.std_out, std::regex("^Started quarn \\(psyche quarn-psyche, generation " + std::to_string(c.next) +
                              ", wrapper pid \\d+\\)\n$")))
        << r.std_out;
    const auto status = read_psyche_status("quarn");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->generation, c.next);
    EXPECT_TRUE(status->session_name.starts_with("quarn-psyche-" + std::to_string(c.next) + "-")) << status->session_name;
    // The torn record is kept beside it, and the start said so.
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(psyche_status_path("quarn").parent_path()))
        if (e.path().filename().string().starts_with("quarn.json.corrupt-")) aside.push_back(read_file(e.path()));
    EXPECT_EQ(aside, std::vector<std::string>{torn});
    EXPECT_NE(r.std_err.find("WARNING: the status record of quarn could not be read (set aside as "), std::string::npos)
        << r.std_err;
    // No generation's seal is repeated.
    std::istringstream subjects(test::git_in(agent_worktree_path("quarn"), {"log", "--format=%s"}));
    std::vector<std::string> seals;
    for (std::string l; std::getline(subjects, l);)
        if (l.starts_with("sessions: quarn seal gen ")) seals.push_back(l);
    std::vector<std::string> unique = seals;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    EXPECT_EQ(unique.size(), seals.size()) << test::git_in(agent_worktree_path("quarn"), {"log", "--format=%s"});
}

INSTANTIATE_TEST_SUITE_P(Cases, TornStatusRecord,
                         ::testing::Values(TornStatusCase{"wrapper_state_shows_it", true, std::nullopt, 4},
                                           TornStatusCase{"sessions_log_shows_it", false, 6u, 7},
                                           TornStatusCase{"the_higher_of_both", true, 5u, 6},
                                           TornStatusCase{"nothing_shows_it", false, std::nullopt, 1}),
                         test::CaseName{});

}  // namespace
}  // namespace vyk
