// What `live start` and `live stop` do after a wrapper died, through the real binary with real
// wrappers over the fake host: the processes a killed wrapper's host runs left are ended (and no
// other).

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/live_e2e.h"
#include "support/proc_helpers.h"
#include "sys/proc.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::read_file;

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
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyk
