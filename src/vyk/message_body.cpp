/*
 * Reads all of standard input as a message body. It drops one trailing newline, then rejects input
 * over kMaxFrameBytes or not valid UTF-8.
 */
#include "vyk/message_body.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/protocol.h"
#include "common/utf8.h"

namespace vyk {

Result<std::string> read_message_body() {
    // One byte over the limit may be the newline that is removed.
    constexpr size_t keep = size_t{kMaxFrameBytes} + 1;
    std::string body;
    size_t total = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const auto got = static_cast<size_t>(n);
        // Reading continues past the cap so total counts every byte, but at most `keep` bytes are
        // stored.
        if (body.size() < keep) body.append(buf, std::min(got, keep - body.size()));
        total += got;
    }
    // Any dropped byte means the input was too long. With keep = limit+1, input of limit+1 bytes
    // ending in "\n" still passes.
    if (total > body.size()) return fail(fmt::format("Message too large: {} bytes", total));
    if (!body.empty() && body.back() == '\n') body.pop_back();
    if (body.size() > kMaxFrameBytes) return fail(fmt::format("Message too large: {} bytes", body.size()));
    if (!is_valid_utf8(body)) return fail("Message is not valid UTF-8");
    return body;
}

}  // namespace vyk
