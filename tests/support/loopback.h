#pragma once
// A client socket connected to a listener on 127.0.0.1, for tests that speak the frame protocol
// by hand (broken frames, silent clients).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include <gtest/gtest.h>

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

}  // namespace vyk::test
