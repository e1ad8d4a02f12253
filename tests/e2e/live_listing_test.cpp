// The live-agent listings through the real binary, with real wrappers over the fake host: a
// wrapper of the same id that runs under another home is none of ours.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "live/psyche_status.h"
#include "support/live_e2e.h"
#include "support/perch_helpers.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::write_file;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class AgentListings : public test::LiveE2E {};

TEST_F(AgentListings, AnotherHomesWrapperNamedByThePidFileIsNotOurs) {
    // The same agent id runs under another home (another setup of the user's, a parallel test).
    const std::string other_home = (tmp() / "other-home").string();
    const auto there = vyk({"live", "start", "quarn", "--period", "60"}, std::nullopt, {{"QEL_HOME", other_home}});
    ASSERT_EQ(there.exit_code, 0) << there.std_err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(there.std_out, m, std::regex(R"(wrapper pid (\d+)\))"))) << there.std_out;
    const pid_t theirs = std::stoi(m[1]);
    ASSERT_TRUE(test::wait_for([&] {
        return process_has_open(static_cast<uint32_t>(theirs),
                                fs::path(other_home) / "vykery" / "quarn-psyche" / "wrapper.lock");
    }));

    // Here quarn is stopped, and its pid file names their wrapper (copied along with the home).
    test::make_perch({.id = "quarn-psyche", .online = false, .state = PerchState::Psyche});
    write_psyche_status("quarn", {1, "quarn-psyche-1-00-00", "2026-01-01T00:00:00+00:00"});
    write_file(psyche_wrapper_pid_file("quarn"), std::to_string(theirs));
    EXPECT_EQ(vyk({"live", "list-psyches"}).std_out, "quarn-psyche  stopped  gen 1  quarn-psyche-1-00-00\n");

    const auto r = vyk({"live", "start", "quarn", "--period", "60"});
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    ASSERT_TRUE(std::regex_search(r.std_out, m, std::regex(R"(^Started quarn \(psyche quarn-psyche, generation 2, wrapper pid (\d+)\)\n$)")))
        << r.std_out;
    const pid_t ours = std::stoi(m[1]);
    EXPECT_NE(ours, theirs);
    EXPECT_TRUE(runs_wrapper(ours, "quarn"));
    EXPECT_TRUE(runs_wrapper(theirs, "quarn"));  // left alone
    const auto psyches = lines_of(vyk({"live", "list-psyches"}).std_out);
    ASSERT_EQ(psyches.size(), 1u);
    EXPECT_TRUE(psyches[0].starts_with("quarn-psyche  running pid " + std::to_string(ours) + "  gen 2  ")) << psyches[0];
}

}  // namespace
}  // namespace vyk
