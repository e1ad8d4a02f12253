#include "messaging/listener.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "messaging/deliver.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "perch/record.h"
#include "perch/registry.h"
#include "support/case_name.h"
#include "support/fork_helpers.h"
#include "support/loopback.h"
#include "support/child.h"
#include "support/support.h"
#include "sys/fatal.h"
#include "sys/socket_owner.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Deadline deadline_in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// A connected client socket to the listener's port.
Fd connect_to(uint16_t port) { return test::connect_loopback(port); }

void send_raw(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

class ListenerTest : public test::HomeTest {
protected:
    Listener bind_quarn(std::chrono::milliseconds t = 500ms) {
        auto l = Listener::bind("quarn", t);
        EXPECT_TRUE(l) << (l ? "" : l.error());
        return std::move(*l);
    }
    std::optional<std::string> row_address() { return lookup_address("quarn", vykery_dir()); }

    void write_record(uint32_t pid) {
        auto info = InfoJson::make("quarn", "listen", pid, "sid-x", PerchState::Live, 987, "/repo/foo");
        info.project_history = {"foo"};
        fs::create_directories(perch_dir("quarn"));
        ASSERT_TRUE(write_info_file(info_file("quarn"), info));
    }
};

TEST_F(ListenerTest, RegistersItsLoopbackAddressAndWithdrawsItOnDrop) {
    {
        Listener l = bind_quarn();
        EXPECT_EQ(row_address(), fmt::format("127.0.0.1:{}", l.port()));
        EXPECT_EQ(lookup_pid("quarn", vykery_dir()), static_cast<uint32_t>(::getpid()));
        EXPECT_EQ(l.timeout_ms(), 500);
    }
    EXPECT_EQ(row_address(), std::nullopt);
    EXPECT_FALSE(fs::exists(perch_dir("quarn")));  // no record was there: no file is written
}

TEST_F(ListenerTest, TimeOutIsHeldAsAtMostInt32Milliseconds) {
    Listener l = bind_quarn(std::chrono::milliseconds(int64_t{1} << 40));
    EXPECT_EQ(l.timeout_ms(), 2147483647);
}

TEST_F(ListenerTest, WaitWithoutSenderReturnsNothing) {
    Listener l = bind_quarn(150ms);
    EXPECT_EQ(l.blocking_until(deadline_in(100ms)), std::nullopt);
    EXPECT_EQ(l.blocking_until(deadline_in(-50ms)), std::nullopt);
    EXPECT_EQ(l.blocking_until(deadline_in(60s)), std::nullopt);  // bounded by the listener's own 150 ms
}

TEST_F(ListenerTest, QueuedSenderIsReadEvenPastTheDeadline) {
    Listener l = bind_quarn();
    Fd c = connect_to(l.port());
    ASSERT_TRUE(write_message(c.get(), "alice", "hello"));
    EXPECT_EQ(l.blocking_until(deadline_in(-50ms)), (Delivery{"alice", "hello"}));
}

TEST_F(ListenerTest, BadConnectionsGiveNothingAndLeaveItUsable) {
    Listener l = bind_quarn();
    connect_to(l.port()).reset();  // connects and closes without writing
    EXPECT_EQ(l.blocking_until(deadline_in(1s)), std::nullopt);
    Fd big = connect_to(l.port());
    send_raw(big.get(), std::string("\x01\x00\x00\x01", 4));
    EXPECT_EQ(l.blocking_until(deadline_in(1s)), std::nullopt);
    Fd ok = connect_to(l.port());
    ASSERT_TRUE(write_message(ok.get(), "", "fine"));
    EXPECT_EQ(l.blocking_until(deadline_in(1s)), (Delivery{"", "fine"}));
}

// What a client sees next on its connection: 0 for a clean close, -errno for a fault, 1 while
// the connection is still open.
int next_on(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) == 0) return 1;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return n < 0 ? -errno : 0;
}

// A silent client and one that stops mid-frame hold nobody: the next sender's frame is handed
// on while both are still open. The silent one is reset after its first-byte bound, the stalled
// one once its frame has not moved for the progress bound; each leaves one fault.
TEST_F(ListenerTest, SilentAndStalledClientsAreResetAndHoldNobody) {
    Listener l = bind_quarn();
    Fd silent = connect_to(l.port());
    Fd stalled = connect_to(l.port());
    send_raw(stalled.get(), std::string("\x00\x00\x00\x09" "abc", 7));
    Fd next = connect_to(l.port());
    ASSERT_TRUE(write_message(next.get(), "bob", "after"));
    EXPECT_EQ(l.blocking_until(deadline_in(5s)), (Delivery{"bob", "after"}));
    // The stalled frame has seconds left; it did not cost the next sender its turn.
    EXPECT_EQ(next_on(stalled.get(), 0ms), 1);
    l.acknowledge();
    EXPECT_EQ(next_on(next.get(), 5s), 0);

    // A reset is reported once; what follows reads as an end of stream.
    int silent_end = 1, stalled_end = 1;
    EXPECT_TRUE(test::wait_for([&] {
        (void)l.blocking_until(deadline_in(100ms));
        if (silent_end == 1) silent_end = next_on(silent.get(), 0ms);
        if (stalled_end == 1) stalled_end = next_on(stalled.get(), 0ms);
        return silent_end != 1 && stalled_end != 1;
    }, 30s));
    EXPECT_EQ(silent_end, -ECONNRESET);
    EXPECT_EQ(stalled_end, -ECONNRESET);
    EXPECT_EQ(l.take_fault(), "Timed out reading frame");
    EXPECT_EQ(l.take_fault(), "Timed out reading frame");
    EXPECT_EQ(l.take_fault(), std::nullopt);
}

// A frame of the maximum size written slowly, in 64 KiB pieces with pauses, is delivered whole
// over TCP; while it is on its way, other senders keep arriving and are handed on first.
TEST_F(ListenerTest, SlowWriterOfAMaximumFrameIsDeliveredWhileOthersArrive) {
    Listener l = bind_quarn();
    const std::string from = "slow";
    const std::string body(kMaxFrameBytes - encoded_payload_size(from, ""), 'x');
    ASSERT_EQ(encoded_payload_size(from, body), kMaxFrameBytes);
    constexpr int kOthers = 5;
    std::atomic<int> others_seen{0};
    std::atomic<bool> others_done{false}, writer_started{false};
    std::atomic<int> writer_result{-1};  // what the slow writer saw after its frame: 0 is a clean close
    std::thread writer([&] {
        Fd c = connect_to(l.port());
        const uint32_t len = kMaxFrameBytes;
        std::string frame{static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                          static_cast<char>(len)};
        frame += encode_payload(from, body);
        constexpr size_t kPiece = 64 * 1024;
        bool held = false;
        for (size_t at = 0; at < frame.size(); at += kPiece) {
            const size_t n = std::min(kPiece, frame.size() - at);
            if (::send(c.get(), frame.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
            writer_started = true;
            ::poll(nullptr, 0, 1);  // a slow writer
            // Half-way, hold the rest back until the other senders have been handed on.
            if (!held && at >= frame.size() / 2) {
                held = true;
                (void)test::wait_for([&] { return others_seen.load() >= kOthers || others_done.load(); }, 30s);
            }
        }
        ::shutdown(c.get(), SHUT_WR);
        writer_result = next_on(c.get(), 30s);
    });
    // The writer's first piece is there before its connection is accepted.
    ASSERT_TRUE(test::wait_for([&] { return writer_started.load(); }));
    // A sender starved past the first-byte bound on a loaded machine is reset and spools its
    // message; it is not lost, but only the ones handed on over TCP count here.
    std::vector<std::string> sent_over_tcp;
    std::thread others([&] {
        for (int i = 0; static_cast<int>(sent_over_tcp.size()) < kOthers && i < 50; ++i) {
            const std::string text = fmt::format("small {}", i);
            if (deliver_body_reported("quarn", "alice", text).path == DeliveryPath::sent) sent_over_tcp.push_back(text);
        }
        others_done = true;
    });
    std::vector<Delivery> got;
    bool big = false;
    const bool all = test::wait_for([&] {
        if (auto d = l.blocking_until(deadline_in(100ms))) {
            got.push_back(*d);
            if (d->from == "alice") ++others_seen;
            big = big || d->from == from;
            l.acknowledge();
        }
        return big && others_done.load() && others_seen.load() == static_cast<int>(sent_over_tcp.size());
    }, 60s);
    others.join();
    writer.join();
    ASSERT_TRUE(all) << got.size() << " deliveries; faults: " << l.take_fault().value_or("none");
    ASSERT_EQ(sent_over_tcp.size(), static_cast<size_t>(kOthers));
    ASSERT_EQ(got.size(), static_cast<size_t>(kOthers + 1));
    for (int i = 0; i < kOthers; ++i) EXPECT_EQ(got[i], (Delivery{"alice", sent_over_tcp[i]}));
    EXPECT_EQ(got.back().from, from);
    EXPECT_TRUE(got.back().body == body) << got.back().body.size() << " bytes";
    EXPECT_EQ(writer_result.load(), 0);
}


// The sender learns that its frame was handed on only from a clean close, which comes once the
// payload is acknowledged; a frame dropped for a fault, or refused by a caller that could not
// keep it, is closed with a reset.
TEST_F(ListenerTest, CleanCloseOnlyAfterAcknowledgeAndResetForADroppedOrRefusedFrame) {
    Listener l = bind_quarn();
    Fd c = connect_to(l.port());
    ASSERT_TRUE(write_message(c.get(), "alice", "hello"));
    ASSERT_EQ(::shutdown(c.get(), SHUT_WR), 0);
    EXPECT_EQ(l.blocking_until(deadline_in(1s)), (Delivery{"alice", "hello"}));
    EXPECT_EQ(next_on(c.get(), 50ms), 1);
    l.acknowledge();
    EXPECT_EQ(next_on(c.get(), 1s), 0);

    Fd refused = connect_to(l.port());
    ASSERT_TRUE(write_message(refused.get(), "alice", "kept by its sender"));
    ASSERT_EQ(::shutdown(refused.get(), SHUT_WR), 0);
    EXPECT_TRUE(l.blocking_until(deadline_in(1s)));
    l.refuse();
    EXPECT_EQ(next_on(refused.get(), 1s), -ECONNRESET);

    Fd big = connect_to(l.port());
    send_raw(big.get(), std::string("\x01\x00\x00\x01", 4));
    EXPECT_EQ(l.blocking_until(deadline_in(1s)), std::nullopt);
    EXPECT_EQ(next_on(big.get(), 1s), -ECONNRESET);
}

// A poll killed after reading a frame and before handing it on must not leave its sender
// believing the message arrived: the sender sees a reset and spools it.
TEST_F(ListenerTest, ProcessDyingBeforeAcknowledgeMakesTheSenderSpool) {
    const pid_t child = test::fork_child([] {
        auto l = Listener::bind("quarn", 100ms);
        if (!l) return 1;
        for (;;)
            if (l->blocking_until(deadline_in(100ms))) ::_exit(0);  // dies holding the payload
    });
    ASSERT_TRUE(test::wait_for([&] { return row_address().has_value(); }));
    const DeliveryOutcome out = deliver_body_reported("quarn", "alice", "hello");
    EXPECT_EQ(test::wait_child(child), 0);
    EXPECT_EQ(out.path, DeliveryPath::spooled) << out.reason;
    auto texts = drain_all("quarn", vykery_dir());
    ASSERT_TRUE(texts);
    EXPECT_EQ(*texts, std::vector<std::string>{"__REPLY_TO__:alice\nhello"});
}

// A fatal stop that unwinds past a payload in hand (the home refused while the poll spools back a
// line it could not print) must not tell its sender that the frame was handed on: the drop resets
// the connection, and the sender spools the message.
TEST_F(ListenerTest, DropHoldingAPayloadNotHandedOnMakesTheSenderSpool) {
    DeliveryOutcome out;
    std::thread sender;
    bool taken = false;
    try {
        Listener l = bind_quarn();
        sender = std::thread([&] { out = deliver_body_reported("quarn", "alice", "hello"); });
        const auto until = deadline_in(30s);
        while (!taken && std::chrono::steady_clock::now() < until) taken = l.blocking_until(until).has_value();
        fatal_stop("Refusing QEL_HOME", "it holds planted, which belongs to user 65534");
    } catch (const FatalStop&) {
    }
    sender.join();
    ASSERT_TRUE(taken);
    EXPECT_EQ(out.path, DeliveryPath::spooled) << out.reason;
    auto texts = drain_all("quarn", vykery_dir());
    ASSERT_TRUE(texts) << texts.error();
    EXPECT_EQ(*texts, std::vector<std::string>{"__REPLY_TO__:alice\nhello"});
}

// The home refused while frames wait at the listener (another user put an entry into a shared
// home of ours meanwhile): the drop's teardown stops at the refusal, where spooling them would
// write into that home, instead of aborting the process; the waiting sender, reset, keeps its
// message and meets the refusal itself.
TEST_F(ListenerTest, TeardownInAHomeRefusedMeanwhileEndsWithoutAnAbort) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's entry needs root";
    fs::create_directories(home());
    ASSERT_EQ(::chmod(home().c_str(), 01777), 0);
    test::RunResult sent;
    std::thread sender;
    {
        Listener l = bind_quarn();
        sender = std::thread([&] { sent = test::run_vyk_plain({"send", "quarn", "alice"}, "hello"); });
        ASSERT_TRUE(test::wait_for([&] {
            for (const test::TcpRow& r : test::tcp_rows_at(l.port()))
                if (r.open() && r.rx_queue > 0) return true;
            return false;
        })) << "the frame never reached the listener";
        test::write_file(home() / "theirs", "");
        ASSERT_EQ(::chown((home() / "theirs").c_str(), 65534, 65534), 0);
    }
    sender.join();
    EXPECT_EQ(sent.exit_code, 1) << sent.err;
    EXPECT_NE(sent.err.find("Refusing QEL_HOME: " + home().string() + ": it holds theirs, which belongs to user 65534"),
              std::string::npos)
        << sent.err;
}

TEST_F(ListenerTest, DropMarksOwnRecordBusyKeepingEveryOtherField) {
    write_record(static_cast<uint32_t>(::getpid()));
    const InfoJson before = *read_info_file(info_file("quarn"));
    { Listener l = bind_quarn(); }
    auto after = read_info_file(info_file("quarn"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pid, PidValue::text("BUSY"));
    InfoJson expected = before;
    expected.pid = PidValue::text("BUSY");
    EXPECT_EQ(*after, expected);
}

TEST_F(ListenerTest, DropLeavesAnotherProcessesRecordAndRowAlone) {
    write_record(4242);
    Listener l = bind_quarn();
    // A newer poll of the same perch registers from another process.
    const pid_t child = test::fork_child([] {
        return register_address("quarn", "127.0.0.1:9", vykery_dir()) ? 0 : 1;
    });
    ASSERT_EQ(test::wait_child(child), 0);
    { Listener gone = std::move(l); }
    EXPECT_EQ(row_address(), "127.0.0.1:9");
    EXPECT_EQ(read_info_file(info_file("quarn"))->pid, PidValue::number(4242));
}

TEST_F(ListenerTest, SkipCleanupLeavesRowAndRecord) {
    write_record(static_cast<uint32_t>(::getpid()));
    {
        Listener l = bind_quarn();
        l.set_skip_cleanup(true);
    }
    EXPECT_TRUE(row_address());
    EXPECT_TRUE(read_info_file(info_file("quarn"))->pid.is_number());
}

TEST_F(ListenerTest, TeardownSpoolsFramesStillQueued) {
    std::vector<Fd> clients;
    {
        Listener l = bind_quarn();
        for (int i = 0; i < 3; ++i) {
            clients.push_back(connect_to(l.port()));
            ASSERT_TRUE(write_message(clients.back().get(), i == 1 ? "" : "alice", fmt::format("queued {}", i)));
        }
    }
    auto texts = drain_all("quarn", vykery_dir());
    ASSERT_TRUE(texts);
    EXPECT_EQ(*texts, (std::vector<std::string>{"__REPLY_TO__:alice\nqueued 0", "queued 1",
                                                "__REPLY_TO__:alice\nqueued 2"}));
}

// A sender that gives up waiting resets its connection, then spools its message: the listener
// must not hand on, spool back or spool at teardown a frame it read whole before that, or the
// message would come twice. Two frames are read whole in one round; one sender then gives up.
enum class GaveUpWhen { queued_then_taken, queued_at_teardown, in_hand_spooled_back };
struct GaveUpCase {
    const char* name;
    GaveUpWhen when;
};
void PrintTo(const GaveUpCase& c, std::ostream* os) { *os << c.name; }
// A sender's connection with its frame written, half-closed, and all of it with the listener.
Fd written_to(uint16_t port, const std::string& from, const std::string& body) {
    Fd c = connect_to(port);
    EXPECT_TRUE(write_message(c.get(), from, body));
    EXPECT_EQ(::shutdown(c.get(), SHUT_WR), 0);
    EXPECT_TRUE(test::wait_for([&] {
        int unacked = -1;
        return ::ioctl(c.get(), SIOCOUTQ, &unacked) == 0 && unacked == 0;
    }));
    return c;
}
// Closes `c` with a reset, as a sender out of time does, and waits until the listener's end of it
// has taken the reset (the kernel no longer lists that end).
void give_up_on(Fd& c, uint16_t port) {
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ASSERT_EQ(::getsockname(c.get(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    c.reset();
    sockaddr_in theirs{};
    theirs.sin_family = AF_INET;
    theirs.sin_port = htons(port);
    theirs.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_TRUE(test::wait_for([&] { return !tcp_socket_entry(theirs, mine); }));
}
class SenderGaveUp : public ListenerTest, public ::testing::WithParamInterface<GaveUpCase> {};

TEST_P(SenderGaveUp, ItsFrameIsNeitherHandedOnNorSpooled) {
    const GaveUpCase& c = GetParam();
    std::optional<Listener> l(bind_quarn());
    const uint16_t port = l->port();
    Fd first = written_to(port, "alice", "first");
    Fd second = written_to(port, "bob", "second");
    const auto in_hand = l->blocking_until(deadline_in(5s));
    ASSERT_EQ(in_hand, (Delivery{"alice", "first"}));
    std::vector<std::string> spooled_expected;
    switch (c.when) {
        case GaveUpWhen::queued_then_taken:
            ASSERT_NO_FATAL_FAILURE(give_up_on(second, port));
            EXPECT_EQ(l->blocking_until(deadline_in(200ms)), std::nullopt);
            EXPECT_EQ(l->take_fault(), "its sender gave up waiting and keeps the message");
            EXPECT_EQ(next_on(first.get(), 1s), 0);  // the one handed on was acknowledged
            break;
        case GaveUpWhen::queued_at_teardown:
            ASSERT_NO_FATAL_FAILURE(give_up_on(second, port));
            l.reset();
            break;
        case GaveUpWhen::in_hand_spooled_back: {
            ASSERT_NO_FATAL_FAILURE(give_up_on(first, port));
            l->spool_back(*in_hand);
            // A sender that still waits has its frame spooled back and is told so.
            const auto next = l->blocking_until(deadline_in(5s));
            ASSERT_EQ(next, (Delivery{"bob", "second"}));
            l->spool_back(*next);
            EXPECT_EQ(next_on(second.get(), 1s), 0);
            spooled_expected = {"__REPLY_TO__:bob\nsecond"};
            break;
        }
    }
    l.reset();
    auto texts = drain_all("quarn", vykery_dir());
    ASSERT_TRUE(texts) << texts.error();
    EXPECT_EQ(*texts, spooled_expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SenderGaveUp,
                         ::testing::Values(GaveUpCase{"queued_then_taken", GaveUpWhen::queued_then_taken},
                                           GaveUpCase{"queued_at_teardown", GaveUpWhen::queued_at_teardown},
                                           GaveUpCase{"in_hand_spooled_back", GaveUpWhen::in_hand_spooled_back}),
                         test::CaseName{});

// A frame the listener keeps is told to its sender by a clean close, which a sender still waiting
// reads as the end of stream. A sender that reset its connection first gave up and keeps the
// message: the close says so, and our copy must go. One that ended without a reset (killed) kept
// nothing: the copy stays.
enum class SenderThen { waits, resets, ends };
struct TellCase {
    const char* name;
    SenderThen then;
    Told told;
};
void PrintTo(const TellCase& c, std::ostream* os) { *os << c.name; }
class TellSender : public ListenerTest, public ::testing::WithParamInterface<TellCase> {};

TEST_P(TellSender, SaysWhetherTheSenderStillWaited) {
    const TellCase& c = GetParam();
    // A bare listening socket: `tell_sender` takes any accepted connection whose frame we hold.
    Fd lsock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(lsock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lsock.get(), 4), 0);
    ASSERT_EQ(::getsockname(lsock.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const uint16_t port = ntohs(addr.sin_port);
    Fd sender = written_to(port, "alice", "kept");
    Fd ours(::accept4(lsock.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(ours.valid());
    EXPECT_EQ(read_message(ours.get(), deadline_in(5s)).value_or("?"), "__REPLY_TO__:alice\nkept\n");
    switch (c.then) {
        case SenderThen::waits: break;
        case SenderThen::resets: ASSERT_NO_FATAL_FAILURE(give_up_on(sender, port)); break;
        case SenderThen::ends: sender.reset(); break;
    }
    EXPECT_EQ(tell_sender(std::move(ours)), c.told);
    if (c.then == SenderThen::waits) {
        EXPECT_EQ(next_on(sender.get(), 1s), 0);  // the end of stream
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TellSender,
                         ::testing::Values(TellCase{"sender_waits", SenderThen::waits, Told::told},
                                           TellCase{"sender_gave_up", SenderThen::resets, Told::gave_up},
                                           TellCase{"sender_ended_without_a_reset", SenderThen::ends, Told::told}),
                         test::CaseName{});

}  // namespace
}  // namespace vyk
