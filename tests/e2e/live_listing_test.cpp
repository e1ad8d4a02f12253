// The live-agent listings through the real binary, with real wrappers over the fake host: an
// agent whose wrapper runs is listed whatever became of its perches, and a wrapper of the same id
// that runs under another home is none of ours.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "live/psyche_status.h"
#include "perch/stop.h"
#include "support/case_name.h"
#include "support/live_e2e.h"
#include "support/perch_helpers.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// A record cut short, as a crash in the middle of a plain write leaves it.
constexpr const char* kTorn = R"({"vyk_id":"quarn","sta)";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

struct ListingCase {
    const char* name;
    bool torn_self = false;    // Self's record unreadable
    bool torn_psyche = false;  // the psyche's record unreadable
    const char* listed;        // the perch `live list` shows for the agent
};
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class AgentWhoseWrapperRuns : public test::LiveE2E, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(AgentWhoseWrapperRuns, IsListed) {
    const ListingCase& c = GetParam();
    // Self's perch is offline: its poll died while its host (and so its psyche) goes on.
    test::make_perch({.id = "quarn", .online = false, .state = PerchState::Live, .session_id = "sess-q"});
    const pid_t w = start("quarn");
    ASSERT_GT(w, 0);
    ASSERT_TRUE(wait_started("quarn"));
    const auto status = read_psyche_status("quarn");
    ASSERT_TRUE(status);
    // Its inner poll has taken the psyche's record: nothing rewrites it while the poll waits.
    ASSERT_TRUE(test::wait_for([] { return recorded_poll_pid("quarn-psyche").has_value(); }));
    if (c.torn_self) write_file(info_file("quarn"), kTorn);
    if (c.torn_psyche) write_file(info_file("quarn-psyche"), kTorn);

    for (const std::vector<std::string>& args : {std::vector<std::string>{"live", "list"}, {"live", "list", "--all"}}) {
        const auto r = vyk(args);
        EXPECT_EQ(r.exit_code, 0) << r.std_err;
        const auto lines = lines_of(r.std_out);
        ASSERT_EQ(lines.size(), 1u) << args.back() << ":\n" << r.std_out;
        EXPECT_TRUE(lines[0].starts_with(std::string(c.listed) + "  ")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(" psyche:running spine:none")) << lines[0];
    }
    const auto psyches = vyk({"live", "list-psyches"});
    EXPECT_EQ(psyches.std_out, "quarn-psyche  running pid " + std::to_string(w) + "  gen 1  " + status->session_name + "\n");
    EXPECT_TRUE(runs_wrapper(w, "quarn"));
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentWhoseWrapperRuns,
                         ::testing::Values(ListingCase{"self_offline", false, false, "quarn"},
                                           ListingCase{"psyche_record_torn", false, true, "quarn"},
                                           ListingCase{"both_records_torn", true, true, "quarn-psyche"},
                                           ListingCase{"self_record_torn", true, false, "quarn-psyche"}),
                         test::CaseName{});

class AgentListings : public test::LiveE2E {};

// The other side of the rule: an offline Self whose wrapper ended is no agent of the online list.
TEST_F(AgentListings, AnOfflineSelfWithoutAWrapperIsListedOnlyWithAll) {
    test::make_perch({.id = "quarn", .online = false, .state = PerchState::Live, .session_id = "sess-q"});
    const pid_t w = start("quarn");
    ASSERT_TRUE(wait_started("quarn"));
    ASSERT_EQ(vyk({"live", "stop", "quarn"}).exit_code, 0);
    ASSERT_TRUE(wrapper_ends(w));
    EXPECT_EQ(vyk({"live", "list"}).std_out, "No live agents.\n");
    const auto all = lines_of(vyk({"live", "list", "--all"}).std_out);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].starts_with("quarn  ") && all[0].ends_with(" psyche:stopped spine:none")) << all[0];
}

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
