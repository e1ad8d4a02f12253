// The frame reader must turn any byte stream into one payload or one clear error, never a crash,
// and a payload it accepts must split into a sender and a body.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "messaging/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int buf = 1 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    size_t off = 0;
    while (off < size) {
        const ssize_t n = ::write(sv[0], data + off, size - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::shutdown(sv[0], SHUT_WR);
    auto payload = vyk::read_message(sv[1]);
    if (payload) {
        if (payload->size() > vyk::kMaxFrameBytes) std::abort();
        auto d = vyk::split_payload(*payload, vyk::PayloadKind::frame);
        if (d.body.size() > payload->size()) std::abort();
    }
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
}
