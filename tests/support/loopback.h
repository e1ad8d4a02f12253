#pragma once
// A client socket connected to a listener on 127.0.0.1, for tests that speak the frame protocol
// by hand (broken frames, silent clients), and what the kernel shows of a perch's connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/client.h"
#include "perch/paths.h"
#include "perch/registry.h"
#include "sys/fd.h"

namespace vyk::test {

inline Fd connect_loopback(uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    return s;
}

// The port the registry gives the listener of `id`; 0 when it has none.
inline uint16_t registered_port(const std::string& id) {
    const auto text = lookup_address(id, vykery_dir());
    const auto addr = text ? parse_loopback_address(*text) : std::nullopt;
    return addr ? ntohs(addr->sin_port) : 0;
}

// A connection whose local end is the loopback `port`, as /proc/net/tcp shows it.
struct TcpRow {
    std::string state;       // "01" established, "08" half-closed by the other end, …
    unsigned long rx_queue;  // bytes received and not yet read
    bool open() const { return state == "01" || state == "08"; }
};
// Every connection at the local `port`: a listener's ends of its connections, accepted or not. A
// connection its sender reset is no longer among them.
inline std::vector<TcpRow> tcp_rows_at(uint16_t port) {
    const FileRead table = read_whole_file("/proc/net/tcp");
    std::istringstream lines(table.bytes);
    std::string line;
    std::getline(lines, line);  // the heading
    std::vector<TcpRow> rows;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
        const auto colon = local.find(':');
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        rows.push_back({state, std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16)});
    }
    return rows;
}

}  // namespace vyk::test
