// Another user on the machine can neither put a message into our perches nor receive ours: a
// poll drops a connection from another user's socket unread (also when that sender has already
// closed or died, which leaves an entry the kernel reports as uid 0), and a sender whose registry
// row names another user's listener writes nothing to it and spools. Root only: the other user is
// a forked child switched to uid 65534.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "messaging/event.h"
#include "messaging/frame.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "perch/registry.h"
#include "support/case_name.h"
#include "support/other_user.h"
#include "support/process_helpers.h"
#include "support/stream_poll.h"
#include "support/support.h"
#include "sys/fd.h"
#include "sys/sqlite.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;

sockaddr_in loopback_port(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The poll of `id` has bound its listener; its port.
uint16_t polls_port(const test::StreamedPoll& poll, const std::string& id) {
    EXPECT_TRUE(test::wait_for([&] { return lookup_pid(id, vykery_dir()) == static_cast<uint32_t>(poll.pid()); }))
        << poll.err();
    const auto address = lookup_address(id, vykery_dir()).value_or(":0");
    return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// How many times `err` says the poll of quarn dropped a connection.
size_t drops_said(const std::string& err) {
    const std::string part = "poll: dropped a connection to quarn: ";
    size_t n = 0;
    for (size_t at = err.find(part); at != std::string::npos; at = err.find(part, at + 1)) ++n;
    return n;
}

enum class Leaves {
    holding,  // keeps its connection open: the poll sees its socket, another user's
    closing,  // closes it right after writing, before the poll accepts the connection
    exiting,  // dies right after writing, its socket open, before the poll accepts
};

struct ForeignFrameCase {
    const char* name;
    Leaves leaves;
    const char* fault;  // what the poll's one stderr line says after "dropped a connection to quarn: "
};
void PrintTo(const ForeignFrameCase& c, std::ostream* os) { *os << c.name; }

class FrameFromAnotherUser : public test::HomeTest, public ::testing::WithParamInterface<ForeignFrameCase> {};

TEST_P(FrameFromAnotherUser, IsNeverPrintedNorSpooledAndOurOwnFrameStillIs) {
    const ForeignFrameCase& c = GetParam();
    if (!test::OtherUser::possible()) GTEST_SKIP() << "changing the user id needs root";
    const auto setup = test::run_vyk({"setup", "quarn"});
    ASSERT_TRUE(setup && setup->exit_code == 0) << (setup ? setup->std_err : setup.error());
    const Leaves leaves = c.leaves;
    // Forked before the poll's reader thread exists.
    test::OtherUser mallory([leaves](int in, int out) {
        const auto port = test::get_u32(in);
        if (!port) return 1;
        const sockaddr_in to = loopback_port(static_cast<uint16_t>(*port));
        Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 2;
        if (!write_message(s.get(), "alice", "from another user")) return 3;
        if (leaves == Leaves::exiting) ::_exit(0);  // the kernel closes the socket
        if (leaves == Leaves::closing) {
            s.reset();
            (void)test::put_u32(out, 0);
            (void)test::get_u32(in);  // alive, but without the socket
            return 0;
        }
        (void)::shutdown(s.get(), SHUT_WR);
        pollfd p{s.get(), POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return 4;
        char byte;
        const bool reset = ::recv(s.get(), &byte, 1, 0) < 0 && errno == ECONNRESET;
        (void)test::put_u32(out, reset ? 1 : 0);
        return 0;
    });
    test::StreamedPoll poll({"poll", "quarn"});
    const uint16_t port = polls_port(poll, "quarn");
    ASSERT_NE(port, 0);
    // A poll that is stopped accepts nothing: the sender is gone before its connection is looked at.
    if (leaves != Leaves::holding) poll.signal(SIGSTOP);
    ASSERT_TRUE(mallory.tell(port));
    if (leaves == Leaves::exiting) {
        EXPECT_EQ(mallory.wait(), 0);
    } else if (leaves == Leaves::closing) {
        ASSERT_TRUE(mallory.hear()) << "exit " << mallory.wait();
    } else {
        EXPECT_EQ(mallory.hear(), 1u) << "dropped with a reset, unread";
    }
    if (leaves != Leaves::holding) poll.signal(SIGCONT);
    const std::string line = std::string("poll: dropped a connection to quarn: ") + c.fault + "\n";
    EXPECT_TRUE(test::wait_for([&] { return poll.err().find(line) != std::string::npos; })) << poll.err();

    RunOptions o;
    o.stdin_bytes = "ours\n";
    const auto sent = test::run_vyk({"send", "quarn", "bob"}, o);
    ASSERT_TRUE(sent && sent->exit_code == 0) << (sent ? sent->std_err : sent.error());
    EXPECT_TRUE(test::wait_for([&] { return poll.line_count() >= 1; })) << poll.err();
    poll.signal(SIGTERM);
    EXPECT_EQ(poll.wait(), 0) << poll.err();
    EXPECT_EQ(poll.lines(), std::vector<std::string>{emit_event_line("bob", "ours")});
    EXPECT_EQ(drops_said(poll.err()), 1u) << poll.err();
    const auto rows = peek_all("quarn", vykery_dir());
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_TRUE(rows->empty()) << rows->size() << " rows, the first from " << rows->at(0).from_id;
}

INSTANTIATE_TEST_SUITE_P(
    Senders, FrameFromAnotherUser,
    ::testing::Values(
        ForeignFrameCase{"holding_its_socket", Leaves::holding, "the sending socket belongs to another user (uid 65534)"},
        ForeignFrameCase{"closed_before_the_accept", Leaves::closing, "the sending socket is held by no process"},
        ForeignFrameCase{"dead_before_the_accept", Leaves::exiting, "the sending socket is held by no process"}),
    test::CaseName{});

class ListenerOfAnotherUser : public test::HomeTest {};

// The registry row of quarn names a port another user's process listens on (the poll died, the
// port was taken), its pid alive: the message waits in quarn's spool, the row stays, and the
// other user's listener reads nothing.
TEST_F(ListenerOfAnotherUser, GetsNothingAndTheMessageWaitsInTheSpool) {
    if (!test::OtherUser::possible()) GTEST_SKIP() << "changing the user id needs root";
    // It reads every connection to its end and closes it; told to stop, it answers with the
    // number of bytes it read in all.
    test::OtherUser listener([](int in, int out) {
        Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = loopback_port(0);
        socklen_t len = sizeof a;
        if (::bind(l.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(l.get(), 8) != 0 ||
            ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return 1;
        if (!test::put_u32(out, ntohs(a.sin_port))) return 2;
        uint32_t total = 0;
        for (;;) {
            pollfd p[2] = {{l.get(), POLLIN, 0}, {in, POLLIN, 0}};
            if (::poll(p, 2, 30000) <= 0) return 3;
            if (p[0].revents & POLLIN) {
                Fd conn(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
                char buf[4096];
                for (ssize_t n; (n = ::recv(conn.get(), buf, sizeof buf, 0)) > 0;) total += static_cast<uint32_t>(n);
                continue;
            }
            if (p[1].revents) break;
        }
        return test::put_u32(out, total) ? 0 : 4;
    });
    const auto port = listener.hear();
    ASSERT_TRUE(port) << "exit " << listener.wait();
    const std::string address = fmt::format("127.0.0.1:{}", *port);
    ASSERT_TRUE(register_address("quarn", address, vykery_dir()));
    {
        auto db = sql::Db::open(vykery_dir() / ".registry");
        ASSERT_TRUE(db) << db.error();
        auto st = sql::Stmt::prepare(*db, "UPDATE agents SET pid = ?1 WHERE id = ?2");
        ASSERT_TRUE(st) << st.error();
        st->bind(1, int64_t{listener.pid()}).bind(2, std::string("quarn"));
        ASSERT_TRUE(st->run());
    }

    RunOptions o;
    o.stdin_bytes = "for quarn only\n";
    o.set = {{"QEL_TRACE", "1"}};
    const auto r = test::run_vyk({"send", "quarn", "alice"}, o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0) << r->std_err;
    EXPECT_NE(r->std_err.find(fmt::format(
                  "[vyk] spooled for quarn: the listener at {} belongs to another user (uid 65534)\n", address)),
              std::string::npos)
        << r->std_err;

    ASSERT_TRUE(listener.tell(0));
    EXPECT_EQ(listener.hear(), 0u) << "bytes the other user's listener read";
    EXPECT_EQ(listener.wait(), 0);
    const auto rows = peek_all("quarn", vykery_dir());
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).from_id, "alice");
    EXPECT_EQ(rows->at(0).body, "for quarn only");
    EXPECT_EQ(lookup_address("quarn", vykery_dir()), address);
    EXPECT_EQ(lookup_pid("quarn", vykery_dir()), static_cast<uint32_t>(listener.pid()));
}

}  // namespace
}  // namespace vyk
