// Commands whose stdout reader has stopped reading, stopped by a signal or by `vyk stop`, or killed: they end
// at once, and every message they held or that was queued for them is printed whole or waits in
// the spool.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messaging/client.h"
#include "messaging/event.h"
#include "messaging/frame.h"
#include "messaging/listener.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "perch/registry.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/loopback.h"
#include "support/support.h"
#include "sys/fd.h"

namespace vyk {
namespace {

using test::Child;
using test::vyk_argv;
using namespace std::chrono_literals;

enum class StopBy { sigterm, stop_command, sigkill };
enum class InHand { tcp_frame, spool_row };  // where the message whose line blocks came from

struct BlockedCase {
    const char* name;
    StopBy stop;
    InHand in_hand;
};
void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

class PollStopWhileWriting : public test::HomeTest, public ::testing::WithParamInterface<BlockedCase> {
protected:
    // Whether the frame of `from` has reached the poll at the loopback `port`: a connection there
    // holds it (queued, or read by the poll, which goes on serving its listener while its output
    // is blocked), or the poll has taken it over into the spool.
    static bool frame_reached_poll(uint16_t port, const std::string& from) {
        for (const test::TcpRow& r : test::tcp_rows_at(port))
            if (r.open()) return true;
        const auto rows = peek_all("quarn", vykery_dir());
        return rows && std::any_of(rows->begin(), rows->end(), [&](const SpoolRow& row) { return row.from_id == from; });
    }
    // A sender that wrote its frame and, once the listener's side has all of it, only holds its
    // connection open, as a waiting sender does (the frame of one that has gone is refused): the
    // poll must keep its message.
    void send_and_hold(const std::string& from, const std::string& body) {
        const auto text = lookup_address("quarn", vykery_dir());
        ASSERT_TRUE(text);
        const auto addr = parse_loopback_address(*text);
        ASSERT_TRUE(addr);
        auto fd = connect_with_timeout(*addr);
        ASSERT_TRUE(fd) << fd.error();
        ASSERT_TRUE(write_message(fd->get(), from, body));
        ::shutdown(fd->get(), SHUT_WR);
        ASSERT_TRUE(test::wait_for([&] {
            int unacked = -1;
            return ::ioctl(fd->get(), SIOCOUTQ, &unacked) == 0 && unacked == 0;
        }));
        held_.push_back(std::move(*fd));
    }
    // The pending rows of quarn as (sender, body), `big` named "<big>" so a failure stays readable.
    std::vector<std::pair<std::string, std::string>> pending(const std::string& big) {
        std::vector<std::pair<std::string, std::string>> out;
        auto rows = peek_all("quarn", vykery_dir());
        if (!rows) {
            ADD_FAILURE() << rows.error();
            return out;
        }
        for (const auto& r : *rows) out.emplace_back(r.from_id, r.body == big ? "<big>" : r.body);
        return out;
    }

private:
    std::vector<Fd> held_;  // the senders' connections, open until the test ends
};

TEST_P(PollStopWhileWriting, EndsAtOnceAndEveryMessageIsPrintedWholeOrSpooled) {
    const BlockedCase& c = GetParam();
    // Longer than a pipe holds: its line blocks while the reader reads nothing.
    const std::string big(70000, 'b');
    if (c.in_hand == InHand::spool_row) {
        ASSERT_TRUE(spool_message("quarn", "alice", big, vykery_dir()));
    }
    Child poll(vyk_argv({"poll", "quarn", "--setup"}));  // its stdout: a pipe we never read
    const auto listening = [&] { return lookup_pid("quarn", vykery_dir()) == uint32_t(poll.pid()); };
    ASSERT_TRUE(test::wait_for(listening)) << poll.err();
    if (c.in_hand == InHand::tcp_frame) {
        ASSERT_NO_FATAL_FAILURE(send_and_hold("alice", big));
    }
    ASSERT_TRUE(test::wait_for([&] { return poll.stdout_full(); })) << poll.err();
    // Queued behind it: the poll, held in its write, reads it and holds it (until it takes it over).
    test::RunResult second;
    std::optional<std::jthread> waiting_sender;
    if (c.stop == StopBy::sigkill) {
        // Killed, the poll can hand nothing back: a sender still waiting for the close is reset
        // and spools its message itself, and a frame already taken over waits in the spool.
        const uint16_t port = test::registered_port("quarn");
        ASSERT_NE(port, 0);
        waiting_sender.emplace([&] { second = test::run_vyk_plain({"send", "quarn", "bob"}, "second"); });
        ASSERT_TRUE(test::wait_for([&] { return frame_reached_poll(port, "bob"); }));
    } else {
        ASSERT_NO_FATAL_FAILURE(send_and_hold("bob", "second"));
    }

    if (c.stop == StopBy::sigterm) {
        poll.signal(SIGTERM);
    } else if (c.stop == StopBy::sigkill) {
        poll.signal(SIGKILL);
        waiting_sender.reset();  // joined
        EXPECT_EQ(second.exit_code, 0) << second.err;
        EXPECT_EQ(second.err, "");
    } else {
        const auto r = test::run_vyk_plain({"stop", "quarn"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "Stopped quarn\n");
        EXPECT_EQ(r.err, "");
    }
    // The hang guard: the old poll never ended on SIGTERM, and `vyk stop` killed it.
    ASSERT_EQ(poll.wait(), c.stop == StopBy::sigkill ? 128 + SIGKILL : 0) << poll.err();
    EXPECT_EQ(poll.err(), "");  // an ordinary stop: no line about standard output
    const std::string printed = poll.read_available();
    const std::string big_line = emit_event_line("alice", big) + "\n";
    // Part of the big line went out, never all of it: it must still wait in the spool.
    EXPECT_FALSE(printed.empty());
    EXPECT_LT(printed.size(), big_line.size());
    EXPECT_TRUE(big_line.starts_with(printed));
    using Row = std::pair<std::string, std::string>;
    // The message in hand and the one queued, each once.
    EXPECT_EQ(pending(big), (std::vector<Row>{{"alice", "<big>"}, {"bob", "second"}}));
    // And the next poll delivers it whole.
    const auto next = test::run_vyk_plain({"poll", "quarn", "--once"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_TRUE(next.out == big_line) << next.out.size() << " bytes printed";
}

INSTANTIATE_TEST_SUITE_P(Cases, PollStopWhileWriting,
                         ::testing::Values(BlockedCase{"sigterm_frame_in_hand", StopBy::sigterm, InHand::tcp_frame},
                                           BlockedCase{"sigterm_row_in_hand", StopBy::sigterm, InHand::spool_row},
                                           BlockedCase{"stop_command_frame_in_hand", StopBy::stop_command,
                                                       InHand::tcp_frame},
                                           BlockedCase{"stop_command_row_in_hand", StopBy::stop_command,
                                                       InHand::spool_row},
                                           // A held sender never gives up and spools, so a frame
                                           // in hand is kept through a kill only by a real
                                           // sender (StalledPollOutput).
                                           BlockedCase{"sigkill_row_in_hand", StopBy::sigkill, InHand::spool_row}),
                         test::CaseName{});

class RingStopWhileWriting : public test::HomeTest {};

// A ring whose answer its reader leaves blocked ends at the stop signal as a stopped ring does, and
// the answer, not printed whole, waits in the asking perch's spool.
TEST_F(RingStopWhileWriting, EndsAtOnceAndTheAnswerStaysInTheSpool) {
    auto carol = Listener::bind("carol", 500ms);
    ASSERT_TRUE(carol) << carol.error();
    Child ring(vyk_argv({"ring", "carol", "alice"}));  // its stdout: a pipe we never read
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<Delivery> question;
    while (!question && std::chrono::steady_clock::now() < deadline) question = carol->blocking_until(deadline);
    ASSERT_TRUE(question) << ring.err();
    carol->acknowledge();
    const std::string big(70000, 'p');
    ASSERT_TRUE(spool_message("alice", "carol", big, vykery_dir()));
    ASSERT_TRUE(test::wait_for([&] { return ring.stdout_full(); })) << ring.err();
    ring.signal(SIGTERM);
    ASSERT_EQ(ring.wait(), 128 + SIGTERM) << ring.err();  // the hang guard: the old ring never ended
    EXPECT_EQ(ring.err(), "");
    auto rows = peek_all("alice", vykery_dir());
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).from_id, "carol");
    EXPECT_TRUE(rows->at(0).body == big) << rows->at(0).body.size() << " bytes";
}

}  // namespace
}  // namespace vyk
