/*
 * Checks where a delivery ends up: sent over TCP to a live listener, spooled into the perch's
 * spool, or refused. Each case forges registry rows, raw loopback sockets or forked "hook"
 * processes to steer the sender's choice, then reads the outcome's path and reason together with
 * what the spool and registry hold afterwards. Fork is used wherever a call needs a budget started
 * with `start_budget` or its own pid. The last test runs eight forked senders against a listener
 * that keeps restarting, to check that every message arrives exactly once.
 */
#include "messaging/deliver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <thread>

#include "messaging/connections.h"
#include "messaging/frame.h"
#include "messaging/listener.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "perch/registry.h"
#include "support/case_name.h"
#include "support/fork_helpers.h"
#include "support/held_lock.h"
#include "support/support.h"
#include "sys/budget.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Turns a relative wait into an absolute steady-clock deadline, for example `in(100ms)` is 100 ms
// from now.
Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// The pid of a process that has exited and been reaped.
uint32_t dead_pid() {
    // The child exits with 0 at once and `wait_child` reaps it, so the returned pid no longer
    // names a running child of this process.
    const pid_t child = test::fork_child([] { return 0; });
    test::wait_child(child);
    return static_cast<uint32_t>(child);
}

// A raw listening socket on loopback that we drive by hand.
struct RawListener {
    // The socket is bound with a zeroed `sin_port`, so the kernel picks a free port and
    // `getsockname` reads it back into `port`.
    Fd sock;
    uint16_t port = 0;
    RawListener() : sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The backlog of 8 lets a sender's connection queue up even when the test never calls
        // accept.
        EXPECT_EQ(::listen(sock.get(), 8), 0);
        socklen_t len = sizeof a;
        ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    std::string address() const { return fmt::format("127.0.0.1:{}", port); }
};

// A free port: bound once, then closed.
uint16_t closed_port() { return RawListener().port; }

class Send : public test::HomeTest {
protected:
    fs::path dir() const { return vykery_dir(); }
    // Takes every row for `id` from the spool. `.value()` throws if the drain fails, so a spool
    // error fails the test rather than reading as empty.
    std::vector<std::string> spooled(const std::string& id = "quarn") { return drain_all(id, dir()).value(); }

    // A registry row for `id` at `address` recorded with `pid`.
    void forge_row(const std::string& id, const std::string& address, uint32_t pid) {
        // `register_address` writes the row with its own pid; the UPDATE below then overwrites
        // that pid, so a test can pair any address with a dead, live or own pid.
        ASSERT_TRUE(register_address(id, address, dir()));
        auto db = sql::Db::open(dir() / ".registry");
        auto st = sql::Stmt::prepare(*db, "UPDATE agents SET pid = ?1 WHERE id = ?2");
        st->bind(1, int64_t{pid}).bind(2, id);
        ASSERT_TRUE(st->run());
    }
};

// With no registry row at all, the sender spools. The perch directory it creates holds exactly the
// marker and the spool database, and the stored text keeps the `__REPLY_TO__:` header ahead of the
// body.
TEST_F(Send, NoRowSpoolsIntoAFreshPerchDirectory) {
    const auto out = deliver_body_reported("quarn", "alice", "hello");
    EXPECT_EQ(out.path, DeliveryPath::spooled);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(perch_dir("quarn"))) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{".has-messages", "spool.db"}));
    EXPECT_EQ(spooled(), std::vector<std::string>{"__REPLY_TO__:alice\nhello"});
}

TEST_F(Send, LiveListenerReceivesTheFrameAndNothingIsSpooled) {
    auto l = Listener::bind("quarn", 500ms);
    ASSERT_TRUE(l);
    DeliveryOutcome named, anon;
    // Delivery runs on its own thread while this thread accepts, so both sides can make progress
    // at once.
    std::thread sender([&] {
        named = deliver_body_reported("quarn", "alice", "a\nb");
        anon = deliver_body_reported("quarn", "", "hi");
    });
    std::vector<Delivery> got;
    // Each pass waits up to 100 ms for one frame and acknowledges it. The loop ends once both
    // frames are in, and they must arrive in send order: named first, then anonymous with an empty
    // sender.
    test::wait_for([&] {
        if (auto p = l->blocking_until(in(100ms))) {
            got.push_back(*p);
            l->acknowledge();
        }
        return got.size() == 2;
    });
    sender.join();
    EXPECT_EQ(got, (std::vector<Delivery>{{"alice", "a\nb"}, {"", "hi"}}));
    EXPECT_EQ(named.path, DeliveryPath::sent) << named.reason;
    EXPECT_EQ(anon.path, DeliveryPath::sent) << anon.reason;
    EXPECT_TRUE(spooled().empty());
}

// The anonymous call stores an empty `from_id`, not a `__REPLY_TO__:` header with nothing after
// it.
TEST_F(Send, AnonymousSpoolRowHasEmptySender) {
    deliver_body_anonymous("quarn", "bare");
    auto rows = peek_all("quarn", dir());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].from_id, "");
    EXPECT_EQ((*rows)[0].body, "bare");
}

TEST_F(Send, DeadListenerRowIsRemovedAndItsPortNeverTried) {
    // The port now belongs to another perch's listener: the message must not reach it.
    auto other = Listener::bind("other", 100ms);
    ASSERT_TRUE(other);
    // The row names a live port but a dead pid. The sender must trust the pid and spool, and it
    // must delete the row, without ever connecting to the port.
    forge_row("quarn", fmt::format("127.0.0.1:{}", other->port()), dead_pid());
    EXPECT_EQ(deliver_body_reported("quarn", "alice", "hello").path, DeliveryPath::spooled);
    EXPECT_EQ(other->blocking_until(in(50ms)), std::nullopt);
    EXPECT_EQ(lookup_address("quarn", dir()), std::nullopt);
    EXPECT_EQ(spooled().size(), 1u);
}

// A hook's send to a dead listener's row while another process holds the registry's write lock:
// the row's clean-up gives up with the hook's budget, and the message is spooled all the same.
TEST_F(Send, AHookSendingUnderAHeldRegistryLockSpoolsWithinItsBudget) {
    // `closed_port` gives an address nobody listens on, and `dead_pid` makes the row stale, so the
    // sender tries to remove the row while the lock blocks it.
    forge_row("quarn", fmt::format("127.0.0.1:{}", closed_port()), dead_pid());
    const test::HeldWriteLock lock(dir() / ".registry");
    ASSERT_TRUE(lock.held());
    // Forked so the budget and the timing belong to this child alone. Exit 2 means the message was
    // not spooled, and exit 3 means the call ran past 4 s.
    const pid_t hook = test::fork_child([&] {
        start_budget(300ms);
        const auto start = std::chrono::steady_clock::now();
        if (deliver_body_reported("quarn", "alice", "hello").path != DeliveryPath::spooled) return 2;
        // Generous: the budget ends the wait at 300 ms, where a plain busy time-out takes 5 s.
        return std::chrono::steady_clock::now() - start < 4s ? 0 : 3;
    });
    EXPECT_EQ(test::wait_child(hook), 0) << "2: not spooled; 3: waited past the budget";
    EXPECT_EQ(spooled(), std::vector<std::string>{"__REPLY_TO__:alice\nhello"});
}

TEST_F(Send, RefusedConnectToLiveProcessKeepsTheRow) {
    const std::string address = fmt::format("127.0.0.1:{}", closed_port());
    // The row carries the test's own pid, which is alive, so the refused connect must not be read
    // as a dead listener: the row stays and the message is spooled.
    forge_row("quarn", address, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(deliver_body_reported("quarn", "alice", "hello").path, DeliveryPath::spooled);
    EXPECT_EQ(lookup_address("quarn", dir()), address);
    EXPECT_EQ(spooled().size(), 1u);
}

TEST_F(Send, UnparsableAddressSpoolsAndKeepsTheRow) {
    // The five addresses are a host name, a missing port, port 0, a port above 65535 and a
    // non-loopback host. Each is spooled and its row left alone. Every `forge_row` replaces the
    // previous address, so `lookup_address` shows the latest one.
    for (const char* address : {"localhost:4000", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:99999", "10.0.0.1:80"}) {
        forge_row("quarn", address, static_cast<uint32_t>(::getpid()));
        EXPECT_EQ(deliver_body_reported("quarn", "alice", "x").path, DeliveryPath::spooled) << address;
        EXPECT_EQ(lookup_address("quarn", dir()), address);
    }
    EXPECT_EQ(spooled().size(), 5u);
}

TEST_F(Send, OversizedBodyIsRefusedAndNotStored) {
    // One byte over the limit: the framed payload is the body plus its final newline, which gives
    // the 16777217 in the reason (limit 16777216 plus 1 for the body).
    const auto out = deliver_body_reported("quarn", "alice", std::string(kMaxFrameBytes + 1, 'x'));
    EXPECT_EQ(out.path, DeliveryPath::failed);
    EXPECT_EQ(out.reason, "Message too large: 16777217 bytes");
    // A refused message creates no perch directory, so nothing was spooled.
    EXPECT_FALSE(fs::exists(perch_dir("quarn")));
}

TEST_F(Send, ListenerClosingWithConnectionQueuedMakesTheSenderSpool) {
    auto raw = std::make_unique<RawListener>();
    forge_row("quarn", raw->address(), static_cast<uint32_t>(::getpid()));
    DeliveryOutcome out;
    std::thread sender([&] { out = deliver_body_reported("quarn", "alice", "lost?"); });
    // Once the connection is queued, close without ever accepting it.
    ASSERT_TRUE(test::wait_for([&] {
        // POLLIN on a listening socket reports a connection waiting in the backlog, so the sender
        // has already connected.
        pollfd p{raw->sock.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }));
    // Destroying the listener closes its socket and drops the connection it never accepted; the
    // sender must notice this and spool.
    raw.reset();
    sender.join();
    EXPECT_EQ(out.path, DeliveryPath::spooled) << out.reason;
    EXPECT_EQ(spooled(), std::vector<std::string>{"__REPLY_TO__:alice\nlost?"});
}

// A listener that accepts but never reads: the write times out, and the message is spooled.
TEST_F(Send, StalledListenerTimesOutTheWriteAndSpools) {
    RawListener raw;
    forge_row("quarn", raw.address(), static_cast<uint32_t>(::getpid()));
    DeliveryOutcome out;
    // The body is a quarter of the frame limit (4 MiB). The test relies on it being too big for
    // the write to finish without the peer reading.
    std::thread sender([&] { out = deliver_body_reported("quarn", "alice", std::string(kMaxFrameBytes / 4, 'x')); });
    Fd accepted;
    ASSERT_TRUE(test::wait_for([&] {
        // `accepted` is held open and never read, so the sender's write stalls rather than failing
        // on a closed peer.
        accepted = Fd(::accept4(raw.sock.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return accepted.valid();
    }));
    sender.join();
    EXPECT_EQ(out.path, DeliveryPath::spooled) << out.reason;
    EXPECT_NE(out.reason.find("Timed out writing frame"), std::string::npos) << out.reason;
    EXPECT_EQ(spooled().size(), 1u);
}

// A listener that never closes the connection, and a sender out of time for the close (a hook's
// budget here): accepted or not, the frame is not known to be handed on, so the sender resets the
// connection and spools the message. The listener's end, which still holds the whole frame, sees
// the reset: a listener that looked now would leave the frame to its sender.
struct CloseWaitCase {
    // The label used for the test's name.
    const char* name;
    // Whether the test accepts the connection before the hook gives up or only afterwards.
    bool accepts;
};
void PrintTo(const CloseWaitCase& c, std::ostream* os) { *os << c.name; }
class CloseWaitRunsOut : public Send, public ::testing::WithParamInterface<CloseWaitCase> {};

TEST_P(CloseWaitRunsOut, ResetsTheConnectionAndSpoolsWhetherOrNotTheListenerAcceptedIt) {
    const CloseWaitCase& c = GetParam();
    RawListener raw;
    forge_row("quarn", raw.address(), static_cast<uint32_t>(::getpid()));
    // The hook exits with the numeric `DeliveryPath`, or 10 if the reason differs from the
    // expected give-up text.
    const pid_t hook = test::fork_child([] {
        start_budget(300ms);
        const DeliveryOutcome out = deliver_body_reported("quarn", "alice", "hello");
        if (out.reason != "listener dropped the frame: it was not taken in time") return 10;
        return static_cast<int>(out.path);
    });
    Fd accepted;
    if (c.accepts) {
        pollfd p{raw.sock.get(), POLLIN, 0};
        // Waits up to 30 s for the hook's connection to be queued, then accepts it before the
        // hook's 300 ms budget runs out.
        ASSERT_EQ(::poll(&p, 1, 30000), 1);
        accepted = Fd(::accept4(raw.sock.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    EXPECT_EQ(test::wait_child(hook), static_cast<int>(DeliveryPath::spooled)) << "10: another reason";
    EXPECT_EQ(spooled(), std::vector<std::string>{"__REPLY_TO__:alice\nhello"});
    // In the never-accepted case the queued connection is taken only now, after the hook has
    // exited, and it still yields the frame.
    if (!c.accepts) accepted = Fd(::accept4(raw.sock.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    // The listener's side detects the reset, yet `read_message` still returns the full payload,
    // with the trailing newline the frame adds to the body.
    EXPECT_TRUE(sender_gave_up(accepted.get()));
    EXPECT_EQ(read_message(accepted.get()).value_or("?"), "__REPLY_TO__:alice\nhello\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseWaitRunsOut,
                         ::testing::Values(CloseWaitCase{"accepted", true}, CloseWaitCase{"never_accepted", false}),
                         test::CaseName{});

TEST_F(Send, InfoJsonExists) {
    // Only the file's presence counts: unparsable contents still make it exist.
    EXPECT_FALSE(info_json_exists("quarn"));
    test::write_file(info_file("quarn"), "not even json");
    EXPECT_TRUE(info_json_exists("quarn"));
}

enum class Pid { self, dead, busy, none };
struct ReachCase {
    std::string name;
    bool ready;
    bool has_record;
    // `pid` is the recorded pid; `parent` is the optional `parent_pid`, and `Pid::none` leaves
    // that key out of the record.
    Pid pid, parent;
    bool reachable;
};
void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }
class Reachable : public Send, public ::testing::WithParamInterface<ReachCase> {};

// Renders a pid as a JSON value: a number for a real or dead pid, the quoted string "BUSY" for
// `busy`, and nothing for `none`.
std::string pid_json(Pid p, uint32_t dead) {
    switch (p) {
        case Pid::self: return std::to_string(::getpid());
        case Pid::dead: return std::to_string(dead);
        case Pid::busy: return "\"BUSY\"";
        case Pid::none: break;
    }
    return "";
}

TEST_P(Reachable, FollowsReadyMarkerAndLiveness) {
    const auto& c = GetParam();
    const uint32_t dead = dead_pid();
    fs::create_directories(perch_dir("quarn"));
    if (c.ready) test::write_file(ready_file("quarn"), "");
    if (c.has_record) {
        // The `parent_pid` key is appended only when a parent is wanted, so `Pid::none` gives a
        // record without it.
        std::string parent = c.parent == Pid::none ? "" : ",\"parent_pid\":" + pid_json(c.parent, dead);
        test::write_file(info_file("quarn"), "{\"vyk_id\":\"quarn\",\"started\":\"s\",\"mode\":\"listen\",\"pid\":" +
                                                 pid_json(c.pid, dead) +
                                                 ",\"session_id\":\"\",\"state\":\"listener\"" + parent + "}");
    }
    EXPECT_EQ(is_perch_reachable("quarn"), c.reachable);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Reachable,
    ::testing::Values(ReachCase{"NoReadyMarker", false, true, Pid::self, Pid::none, false},
                      ReachCase{"ReadyWithoutRecord", true, false, Pid::none, Pid::none, true},
                      ReachCase{"BusyPid", true, true, Pid::busy, Pid::none, true},
                      ReachCase{"LivePid", true, true, Pid::self, Pid::none, true},
                      ReachCase{"DeadPidLiveParent", true, true, Pid::dead, Pid::self, true},
                      ReachCase{"DeadPidNoParent", true, true, Pid::dead, Pid::none, false},
                      ReachCase{"DeadPidDeadParent", true, true, Pid::dead, Pid::dead, false}),
    test::CaseName{});

// Eight senders of 200 messages each against a perch whose listener comes and goes: every
// message arrives exactly once, over TCP or through the spool.
TEST_F(Send, EveryMessageArrivesExactlyOnceWhileTheListenerRestarts) {
    constexpr int kSenders = 8, kEach = 200;
    // The spool is created before any sender forks, so the senders and the drains all start from
    // an existing spool.
    ASSERT_TRUE(open_spool("quarn", dir()));
    std::vector<pid_t> children;
    for (int c = 0; c < kSenders; ++c) {
        children.push_back(test::fork_child([c] {
            for (int m = 0; m < kEach; ++m) {
                const auto out = deliver_body_reported("quarn", fmt::format("s{}", c), fmt::format("m{}", m));
                // Exit 3 marks a child that got a `failed` outcome, which neither sending nor
                // spooling should produce here.
                if (out.path == DeliveryPath::failed) return 3;
            }
            return 0;
        }));
    }
    std::multiset<std::string> got;
    // Stores "sender/body" in a multiset, so a message delivered twice shows up as a count of 2.
    auto take = [&](const Delivery& d) {
        got.insert(d.from + "/" + d.body);
        return true;
    };
    auto drain = [&] {
        auto n = drain_into("quarn", Consume::all, SpoolRows::any, take, dir());
        ASSERT_TRUE(n) << n.error();
    };
    size_t running = children.size();
    std::vector<int> codes;
    for (int round = 0; running > 0; ++round) {
        {
            // Each round binds a fresh listener and closes it at the end of the block, so senders
            // keep finding it both up and down.
            auto l = Listener::bind("quarn", 20ms);
            ASSERT_TRUE(l) << l.error();
            // The listener stays up for 40 to 120 ms, cycling every five rounds (round 3 gives 40
            // + 60 = 100 ms), so restarts fall at varying points in the senders' runs.
            const Deadline up_until = in(std::chrono::milliseconds(40 + 20 * (round % 5)));
            while (std::chrono::steady_clock::now() < up_until)
                if (auto p = l->blocking_until(up_until)) take(*p);
        }
        // Between listener lifetimes the spool is emptied, so messages spooled while the listener
        // was down are counted too.
        drain();
        for (auto& pid : children) {
            int status = 0;
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                // A child killed by a signal is recorded as 128, so it fails the all-zero check
                // below.
                codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
                pid = -1;
                --running;
            }
        }
    }
    // A child can spool its last messages after the in-loop drain but before it is reaped, so one
    // more drain picks those up.
    drain();
    EXPECT_EQ(codes, std::vector<int>(kSenders, 0));
    // The total count together with the per-message count of 1 proves nothing is lost or
    // duplicated across the TCP and spool paths.
    EXPECT_EQ(got.size(), static_cast<size_t>(kSenders * kEach));
    for (int c = 0; c < kSenders; ++c)
        for (int m = 0; m < kEach; ++m) EXPECT_EQ(got.count(fmt::format("s{}/m{}", c, m)), 1u) << c << "/" << m;
}

}  // namespace
}  // namespace vyk
