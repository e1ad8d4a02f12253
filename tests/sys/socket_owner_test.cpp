// The kernel's word on a loopback TCP socket: whose it is and whether a process still holds it,
// for sockets of our own, of another user, closed by their process, reset and gone, and a
// listener's end of a connection it has or has not accepted.

#include "sys/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "support/case_name.h"
#include "support/other_user.h"
#include "sys/fd.h"

namespace vyk {
namespace {

sockaddr_in local_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return a;
}

uint32_t inode_of(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return static_cast<uint32_t>(st.st_ino);
}

Fd listening_socket() {
    Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(l.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(l.get(), 8), 0);
    return l;
}

Fd connect_to(const sockaddr_in& a) {
    Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(c.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    return c;
}

enum class Subject {
    own_client,            // our connected socket
    other_users_client,    // a connected socket of uid 65534, still held
    closed_client,         // our socket, closed while the listener still holds its end
    reset_client,          // our socket, closed with a reset: nothing of it is left
    unaccepted_server_end, // the listener's end of a connection still in its queue
    accepted_server_end,   // the listener's end once accepted
};

struct EntryCase {
    const char* name;
    Subject subject;
    std::optional<std::string> error;  // the lookup fails with this
    bool held;                         // else: an inode, the subject's own when we can stat it
    std::optional<uint32_t> uid;       // when held: whose (none: ours)
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class TcpSocketEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(TcpSocketEntry, TellsWhoseItIsAndWhetherAProcessHoldsIt) {
    const EntryCase& c = GetParam();
    if (c.subject == Subject::other_users_client && !test::OtherUser::possible())
        GTEST_SKIP() << "another user's socket needs root to make";
    Fd listener = listening_socket();
    const sockaddr_in server = local_of(listener.get());
    std::optional<test::OtherUser> other;
    Fd client, accepted;
    sockaddr_in client_addr{};
    if (c.subject == Subject::other_users_client) {
        other.emplace([&](int in, int out) {
            Fd mine = connect_to(server);
            if (!test::put_u32(out, ntohs(local_of(mine.get()).sin_port))) return 1;
            (void)test::get_u32(in);  // held until the test is done
            return 0;
        });
        const auto port = other->hear();
        ASSERT_TRUE(port) << "exit " << other->wait();
        client_addr = server;
        client_addr.sin_port = htons(static_cast<uint16_t>(*port));
    } else {
        client = connect_to(server);
        client_addr = local_of(client.get());
    }
    if (c.subject == Subject::accepted_server_end || c.subject == Subject::closed_client)
        accepted = Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (c.subject == Subject::reset_client) {
        const linger reset{1, 0};
        ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    }
    const uint32_t own_inode = client ? inode_of(client.get()) : 0;
    if (c.subject == Subject::closed_client || c.subject == Subject::reset_client) client.reset();

    const bool server_end = c.subject == Subject::unaccepted_server_end || c.subject == Subject::accepted_server_end;
    auto e = server_end ? tcp_socket_entry(server, client_addr) : tcp_socket_entry(client_addr, server);
    // A closed end moves from the kernel's socket table into its time-wait table as the peer's
    // acknowledgement comes in; a lookup at that instant finds it in neither.
    for (int i = 0; c.subject == Subject::closed_client && !e && i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        e = tcp_socket_entry(client_addr, server);
    }
    if (c.error) {
        ASSERT_FALSE(e) << "a socket in state " << int(e->state);
        EXPECT_EQ(e.error(), *c.error);
        return;
    }
    ASSERT_TRUE(e) << e.error();
    if (!c.held) {
        EXPECT_EQ(e->inode, 0u);
        return;
    }
    EXPECT_EQ(e->uid, c.uid.value_or(::geteuid()));
    EXPECT_EQ(e->state, TCP_ESTABLISHED);
    if (c.subject == Subject::own_client) EXPECT_EQ(e->inode, own_inode);
    else if (c.subject == Subject::accepted_server_end) EXPECT_EQ(e->inode, inode_of(accepted.get()));
    else EXPECT_NE(e->inode, 0u);
    if (other) {
        other->tell(0);
        EXPECT_EQ(other->wait(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpSocketEntry,
    ::testing::Values(EntryCase{"own_client", Subject::own_client, std::nullopt, true, std::nullopt},
                      EntryCase{"other_users_client", Subject::other_users_client, std::nullopt, true, test::kOtherUid},
                      // The kernel keeps it for the rest of its close, but no process holds it.
                      EntryCase{"closed_client", Subject::closed_client, std::nullopt, false, std::nullopt},
                      // The lookup would fall through to the listener: that is not the socket asked for.
                      EntryCase{"reset_client", Subject::reset_client, "no such socket", false, std::nullopt},
                      EntryCase{"unaccepted_server_end", Subject::unaccepted_server_end, std::nullopt, false,
                                std::nullopt},
                      EntryCase{"accepted_server_end", Subject::accepted_server_end, std::nullopt, true,
                                std::nullopt}),
    test::CaseName{});

TEST(TcpListenerEntry, IsTheListeningSocketOfThePortOrNone) {
    Fd listener = listening_socket();
    const sockaddr_in at = local_of(listener.get());
    Fd client = connect_to(at);  // a connection on the port is not what is asked for
    const auto e = tcp_listener_entry(at);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->state, TCP_LISTEN);
    EXPECT_EQ(e->uid, ::geteuid());
    EXPECT_EQ(e->inode, inode_of(listener.get()));
    listener.reset();
    client.reset();
    const auto gone = tcp_listener_entry(at);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "no such socket");
}

}  // namespace
}  // namespace vyk
