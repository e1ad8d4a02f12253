/*
 * Encodes and reads frames: a 4-byte big-endian length, then the payload, which is an optional
 * reply-to line followed by the body and one line feed. `write_message` and `read_message` move a
 * whole frame on one socket. With a deadline, they switch to non-blocking calls with poll waits.
 * `FrameReader` instead takes whatever has arrived and keeps its place between calls. Both read
 * paths refuse a length over `kMaxFrameBytes` before reading the payload, and refuse a payload
 * that is not valid UTF-8. `split_payload` takes a payload apart again into its reply-to and body.
 */
#include "messaging/frame.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "sys/utf8.h"

namespace vyk {
namespace {

// A payload with a sender starts with this marker, the sender and a line feed.
constexpr std::string_view kReplyMarker = "__REPLY_TO__:";

// Waits for `events` on `fd`; false when the deadline passed first. Without a deadline the socket
// blocks by itself.
Result<bool> wait_ready(int fd, short events, const std::optional<Deadline>& deadline) {
    if (!deadline) return true;
    return wait_fd(fd, events, *deadline);
}

Status send_all(int fd, const char* data, size_t len, const std::optional<Deadline>& deadline) {
    // The first send is tried at once: a fresh connection has room, and the reader is waiting.
    for (bool first = true; len > 0; first = false) {
        if (!first) {
            auto ready = wait_ready(fd, POLLOUT, deadline);
            if (!ready) return fail(ready.error());
            if (!*ready) return fail("Timed out writing frame");
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a signal. With a
        // deadline, MSG_DONTWAIT turns a full buffer into EAGAIN, and the loop then waits for
        // POLLOUT no later than the deadline.
        const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
        const ssize_t n = retry_eintr([&] { return ::send(fd, data, len, flags); });
        if (n < 0) {
            if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return fail(std::string(std::strerror(errno)));
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return {};
}

Status recv_exact(int fd, char* data, size_t len, const std::optional<Deadline>& deadline) {
    while (len > 0) {
        auto ready = wait_ready(fd, POLLIN, deadline);
        if (!ready) return fail(ready.error());
        if (!*ready) return fail("Timed out reading frame");
        const ssize_t n = retry_eintr([&] { return ::recv(fd, data, len, deadline ? MSG_DONTWAIT : 0); });
        // Zero bytes before `len` is reached means the peer closed mid-frame.
        if (n == 0) return fail("Unexpected end of stream");
        if (n < 0) {
            if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return fail(std::string(std::strerror(errno)));
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return {};
}

// Offset of the first ill-formed sequence in `s` (which is known to hold one).
size_t first_bad_utf8(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
        const auto c = static_cast<unsigned char>(s[pos]);
        // The lead byte gives the sequence length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A
        // stray continuation byte such as 0x80 gives 0 and is the answer.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || pos + n > s.size() || !is_valid_utf8(s.substr(pos, n))) return pos;
        pos += n;
    }
    return pos;
}

}  // namespace

size_t encoded_payload_size(std::string_view reply_to, std::string_view body) {
    // Worked example: reply-to "ab" and body "hi" give 13 + 2 + 1 for the marker line plus 2 + 1,
    // which is 19. With no reply-to the size is the body plus 1. The 4 prefix bytes are not
    // counted.
    return (reply_to.empty() ? 0 : kReplyMarker.size() + reply_to.size() + 1) + body.size() + 1;
}

namespace {

void append_payload(std::string& out, std::string_view reply_to, std::string_view body) {
    // This writes exactly the bytes `encoded_payload_size` counts, so the reservations made by its
    // callers are enough.
    if (!reply_to.empty()) out.append(kReplyMarker).append(reply_to).push_back('\n');
    out.append(body).push_back('\n');
}

}  // namespace

std::string encode_payload(std::string_view reply_to, std::string_view body) {
    std::string out;
    out.reserve(encoded_payload_size(reply_to, body));
    append_payload(out, reply_to, body);
    return out;
}

Status write_message(int fd, std::string_view reply_to, std::string_view body, std::optional<Deadline> deadline) {
    const size_t size = encoded_payload_size(reply_to, body);
    // A longer payload would only be refused by the reader, or wrap the 32-bit length.
    if (size > kMaxFrameBytes) return fail(fmt::format("Message too large: {} bytes", size));
    const auto len = static_cast<uint32_t>(size);
    // Length and payload leave in one write: a separate 4-byte write costs the reader a second
    // wake-up and can hold the payload back until the first segment is acknowledged.
    std::string frame;
    frame.reserve(4 + size);
    // The length is written high byte first, so 19 is sent as 0, 0, 0, 19.
    frame.push_back(static_cast<char>(len >> 24));
    frame.push_back(static_cast<char>(len >> 16));
    frame.push_back(static_cast<char>(len >> 8));
    frame.push_back(static_cast<char>(len));
    append_payload(frame, reply_to, body);
    return send_all(fd, frame.data(), frame.size(), deadline);
}

Result<std::string> read_message(int fd, std::optional<Deadline> deadline) {
    unsigned char prefix[4] = {0, 0, 0, 0};
    if (auto s = recv_exact(fd, reinterpret_cast<char*>(prefix), sizeof prefix, deadline); !s) return fail(s.error());
    const uint32_t len = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) |
                         uint32_t{prefix[3]};
    // Checked before allocating, so a hostile prefix cannot make us reserve more than the limit.
    if (len > kMaxFrameBytes) return fail(fmt::format("Message too large: {} bytes", len));
    std::string payload(len, '\0');
    if (auto s = recv_exact(fd, payload.data(), payload.size(), deadline); !s) return fail(s.error());
    if (!is_valid_utf8(payload)) return fail(fmt::format("Invalid UTF-8 at byte {}", first_bad_utf8(payload)));
    return payload;
}

// The bytes read before the failure are still returned, so the caller sees the progress made.
FrameReader::Progress FrameReader::failed(std::string why, size_t bytes) {
    error_ = std::move(why);
    return {State::failed, bytes};
}

// One call reads at most `budget` bytes, and stops early on EAGAIN, on failure or on completion.
// `prefix_have_`, `len_`, `have_` and `payload_` carry the position from one call to the next.
FrameReader::Progress FrameReader::read_available(int fd, size_t budget) {
    // The payload grows with what arrives, so a prefix alone never reserves the whole limit.
    constexpr size_t kPiece = size_t{1} << 20;
    size_t total = 0;
    while (total < budget) {
        char* into = nullptr;
        size_t want = 0;
        if (prefix_have_ < sizeof prefix_) {
            into = reinterpret_cast<char*>(prefix_) + prefix_have_;
            want = sizeof prefix_ - prefix_have_;
        } else {
            // The payload is read in pieces of at most 1 MiB, and grows only to `have_` plus the
            // piece being read.
            want = std::min(kPiece, static_cast<size_t>(len_) - have_);
            if (payload_.size() < have_ + want) payload_.resize(have_ + want);
            into = payload_.data() + have_;
        }
        // When nothing is left to read (want 0), recv is skipped and n is taken as 0. That does
        // not count as end of stream, and the `have_ == len_` check below then reports the frame
        // complete.
        const ssize_t n = want == 0 ? 0 : retry_eintr([&] { return ::recv(fd, into, want, MSG_DONTWAIT); });
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {State::reading, total};
            return failed(std::strerror(errno), total);
        }
        if (n == 0 && want > 0) return failed("Unexpected end of stream", total);
        total += static_cast<size_t>(n);
        // This stays true once any byte has come in, across calls.
        started_ = started_ || n > 0;
        if (prefix_have_ < sizeof prefix_) {
            prefix_have_ += static_cast<size_t>(n);
            // A partial prefix loops back to read its remaining bytes before the length is
            // decoded.
            if (prefix_have_ < sizeof prefix_) continue;
            len_ = (uint32_t{prefix_[0]} << 24) | (uint32_t{prefix_[1]} << 16) | (uint32_t{prefix_[2]} << 8) |
                   uint32_t{prefix_[3]};
            if (len_ > kMaxFrameBytes) return failed(fmt::format("Message too large: {} bytes", len_), total);
        } else {
            have_ += static_cast<size_t>(n);
        }
        // A zero length completes right after the prefix, without reading any payload.
        if (have_ == len_) {
            payload_.resize(len_);
            if (!is_valid_utf8(payload_))
                return failed(fmt::format("Invalid UTF-8 at byte {}", first_bad_utf8(payload_)), total);
            return {State::complete, total};
        }
    }
    // The budget ran out while the frame is still incomplete; the next call picks up from the same
    // place.
    return {State::reading, total};
}

Delivery split_payload(std::string_view text, PayloadKind kind) {
    // Only a frame loses its one trailing line feed, the one `append_payload` adds; other kinds
    // keep the text as it is.
    if (kind == PayloadKind::frame && !text.empty() && text.back() == '\n') text.remove_suffix(1);
    // Without the marker, the whole text is the body and the reply-to is empty.
    if (text.substr(0, kReplyMarker.size()) != kReplyMarker) return {"", std::string(text)};
    text.remove_prefix(kReplyMarker.size());
    const size_t nl = text.find('\n');
    // A marker with no line feed after it makes the rest the reply-to, with an empty body.
    // "__REPLY_TO__:ab\nhi\n" as a frame gives reply-to "ab" and body "hi".
    if (nl == std::string_view::npos) return {std::string(text), ""};
    return {std::string(text.substr(0, nl)), std::string(text.substr(nl + 1))};
}

}  // namespace vyk
