// Which sockets a listener serves and a sender writes to: only one a process of our own user still
// holds. An entry no process holds says uid 0, which must not pass for root's.

#include "messaging/peer_user.h"

#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/case_name.h"

namespace vyk {
namespace {

constexpr uint32_t kOurs = 0;  // as the tests run: root, whose uid the kernel also gives unheld entries

struct PeerCase {
    const char* name;
    bool found;
    SocketEntry entry;
    const char* refusal;  // "" when the socket passes
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class HeldByUser : public ::testing::TestWithParam<PeerCase> {};

TEST_P(HeldByUser, PassesOnlyASocketOurUserStillHolds) {
    const PeerCase& c = GetParam();
    const Result<SocketEntry> entry = c.found ? Result<SocketEntry>(c.entry) : Result<SocketEntry>(fail("no such socket"));
    const Status s = held_by_user(entry, kOurs, "the sending socket");
    if (*c.refusal == '\0') {
        EXPECT_TRUE(s) << s.error();
    } else {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), c.refusal);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldByUser,
    ::testing::Values(
        PeerCase{"ours_connected", true, {kOurs, 4711, TCP_ESTABLISHED}, ""},
        PeerCase{"ours_half_closed", true, {kOurs, 4711, TCP_FIN_WAIT2}, ""},
        PeerCase{"another_users", true, {65534, 4711, TCP_ESTABLISHED},
                 "the sending socket belongs to another user (uid 65534)"},
        // Closed by its process (or its process died): the kernel keeps the socket, nobody holds it.
        PeerCase{"orphaned", true, {65534, 0, TCP_FIN_WAIT1}, "the sending socket is held by no process"},
        PeerCase{"time_wait", true, {kOurs, 0, TCP_TIME_WAIT}, "the sending socket is held by no process"},
        PeerCase{"time_wait_in_fin_wait2", true, {kOurs, 0, TCP_FIN_WAIT2}, "the sending socket is held by no process"},
        PeerCase{"request", true, {kOurs, 0, TCP_SYN_RECV}, "the sending socket is held by no process"},
        PeerCase{"not_found", false, {}, "cannot tell whose the sending socket is: no such socket"}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
