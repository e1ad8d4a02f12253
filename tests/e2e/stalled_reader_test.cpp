// A poll whose output is a small pipe nobody reads for a while, under `vyk send`s of sizes below
// and above what the pipe holds, all at once: every send exits 0, and every one of them is then
// printed whole or waits in the spool, whether the stalled poll is killed, stopped or its reader
// resumes; with a reader that keeps up, each is printed exactly once.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "messaging/client.h"
#include "messaging/event.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "perch/registry.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/delivery_count.h"
#include "support/loopback.h"
#include "support/support.h"
#include "sys/fd.h"

namespace vyk {
namespace {

using test::Child;
using test::vyk_argv;
using namespace std::chrono_literals;

constexpr int kPipeBytes = 4096;
// Body sizes: a few lines fit the pipe, the rest do not, and the last one alone is many pipes long.
constexpr size_t kSizes[] = {200, 3000, 6000, 70000};

struct Sent {
    std::string from, body;
};

std::vector<Sent> messages() {
    std::vector<Sent> out;
    char fill = 'a';
    for (size_t size : kSizes) {
        const std::string from = fmt::format("sender-{}", size);
        out.push_back({from, fmt::format("{}:", size) + std::string(size, fill++)});
    }
    return out;
}

class StallFixture : public test::HomeTest {
protected:
    // A connection to the loopback `port` that its sender has not reset (the listener's end:
    // established or half-closed by its sender). A reset takes it off the table.
    static bool connection_open_at(uint16_t port) {
        for (const test::TcpRow& r : test::tcp_rows_at(port))
            if (r.open()) return true;
        return false;
    }
    // Every message sent at once, each by its own `vyk send`; their results in order.
    static std::vector<test::RunResult> send_all(const std::vector<Sent>& msgs) {
        std::vector<test::RunResult> results(msgs.size());
        std::vector<std::jthread> senders;
        for (size_t i = 0; i < msgs.size(); ++i)
            senders.emplace_back([&, i] { results[i] = test::run_vyk_plain({"send", "quarn", msgs[i].from}, msgs[i].body); });
        return results;  // the senders are joined first
    }
};

enum class Then { sigkill, sigterm, reader_resumes };

struct StallCase {
    const char* name;
    Then then;
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StalledPollOutput : public StallFixture, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledPollOutput, EverySendThatExitedZeroIsPrintedWholeOrPending) {
    const StallCase& c = GetParam();
    test::ChildOptions options;
    options.stdout_pipe_size = kPipeBytes;
    Child poll(vyk_argv({"poll", "quarn", "--setup"}), options);  // its stdout: a pipe we do not read yet
    ASSERT_TRUE(test::wait_for([&] { return lookup_pid("quarn", vykery_dir()) == uint32_t(poll.pid()); })) << poll.err();
    const uint16_t port = test::registered_port("quarn");
    ASSERT_NE(port, 0);

    const std::vector<Sent> msgs = messages();
    const auto results = send_all(msgs);
    for (size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(results[i].exit_code, 0) << msgs[i].from << ": " << results[i].err;
        EXPECT_EQ(results[i].err, "") << msgs[i].from;
    }
    // The pipe cannot hold all the lines: the messages whose lines could not go out are in the
    // spool, taken over by the poll (or spooled by a sender that gave up first).
    auto waiting = pending_count("quarn", vykery_dir());
    ASSERT_TRUE(waiting) << waiting.error();
    EXPECT_GT(*waiting, 0);
    // No connection is left open: each sender was told by the poll's close, or reset it as it
    // gave up, so the poll, whatever comes next, holds no frame only in memory.
    EXPECT_TRUE(test::wait_for([&] { return !connection_open_at(port); })) << "a sender still waits";

    std::string out;
    switch (c.then) {
        case Then::sigkill:
            poll.signal(SIGKILL);
            ASSERT_EQ(poll.wait(), 128 + SIGKILL);
            break;
        case Then::sigterm:
            poll.signal(SIGTERM);
            ASSERT_EQ(poll.wait(), 0) << poll.err();
            break;
        case Then::reader_resumes: {
            // Read until each is printed whole (the spool is looked at once the poll has ended:
            // a reader that stops to look would stall it again).
            const auto all_out = [&] {
                out += poll.read_available();
                const auto lines = test::whole_lines(out);
                for (const auto& m : msgs)
                    if (std::find(lines.begin(), lines.end(), emit_event_line(m.from, m.body)) == lines.end()) return false;
                return true;
            };
            EXPECT_TRUE(test::wait_for(all_out)) << poll.err();
            poll.signal(SIGTERM);
            ASSERT_EQ(poll.wait(), 0) << poll.err();
            break;
        }
    }
    out += poll.read_available();
    // A connection its sender reset while it waited to be accepted is said to be given up, like
    // every other: its peer is gone, but the message is not.
    EXPECT_EQ(poll.err().find("cannot tell whose"), std::string::npos) << poll.err();
    int duplicates = 0;
    for (const auto& [from, n] : test::copies(msgs, out)) {
        EXPECT_GE(n, 1) << from << " was neither printed whole nor kept in the spool";
        duplicates += n > 1 ? n - 1 : 0;
        // A kill or a stop cuts the line in hand: it is printed by no one, and kept once.
        if (c.then != Then::reader_resumes) {
            EXPECT_LE(n, 1) << from;
        }
    }
    // A stall costs one duplicate at most: the line it was blocked in, printed whole once its
    // reader resumes, should its sender have given up and spooled it before the poll took it over.
    EXPECT_LE(duplicates, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledPollOutput,
                         ::testing::Values(StallCase{"sigkill", Then::sigkill}, StallCase{"sigterm", Then::sigterm},
                                           StallCase{"reader_resumes", Then::reader_resumes}),
                         test::CaseName{});

class PollReaderKeepsUp : public StallFixture {};

// The same sends to a poll whose reader keeps up: each printed exactly once, nothing left spooled.
TEST_F(PollReaderKeepsUp, EverySendIsPrintedExactlyOnce) {
    test::ChildOptions options;
    options.stdout_pipe_size = kPipeBytes;
    Child poll(vyk_argv({"poll", "quarn", "--setup"}), options);
    ASSERT_TRUE(test::wait_for([&] { return lookup_pid("quarn", vykery_dir()) == uint32_t(poll.pid()); })) << poll.err();
    const std::vector<Sent> msgs = messages();
    std::string out;
    std::vector<test::RunResult> results;
    std::atomic<bool> sent{false};
    {
        std::jthread sending([&] {
            results = send_all(msgs);
            sent = true;
        });
        // Read until every sender has ended, then what is left.
        while (!sent) out += poll.read_available(10ms);
    }
    out += poll.read_available(100ms);
    for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(results[i].exit_code, 0) << msgs[i].from << ": " << results[i].err;
    poll.signal(SIGTERM);
    ASSERT_EQ(poll.wait(), 0) << poll.err();
    out += poll.read_available();
    for (const auto& [from, n] : test::copies(msgs, out)) EXPECT_EQ(n, 1) << from;
    auto waiting = pending_count("quarn", vykery_dir());
    ASSERT_TRUE(waiting) << waiting.error();
    EXPECT_EQ(*waiting, 0);
}

}  // namespace
}  // namespace vyk
