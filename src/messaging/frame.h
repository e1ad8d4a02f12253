#pragma once
// The wire frame: a 4-byte big-endian length and that many bytes of UTF-8 payload, one frame per
// loopback connection. Also the split of a delivered text into its sender and body.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sys/fd.h"
#include "sys/result.h"

namespace vyk {

// The largest payload a reader accepts, inclusive.
inline constexpr uint32_t kMaxFrameBytes = 16777216;

// "__REPLY_TO__:{reply_to}\n{body}\n", or `body` + "\n" when `reply_to` is empty.
std::string encode_payload(std::string_view reply_to, std::string_view body);
// Its length, without building it.
size_t encoded_payload_size(std::string_view reply_to, std::string_view body);

// Writes one frame of `encode_payload(reply_to, body)` to the connected socket `fd`, retrying
// partial and interrupted writes, never raising SIGPIPE. With a `deadline`, a write that cannot
// finish by then fails ("Timed out writing frame"). A payload above kMaxFrameBytes is refused
// before anything is written ("Message too large: {} bytes").
Status write_message(int fd, std::string_view reply_to, std::string_view body,
                     std::optional<Deadline> deadline = std::nullopt);

// Reads one frame from the connected socket `fd` and returns its payload unchanged. Errors: the
// system's text, "Unexpected end of stream", "Message too large: {} bytes" (nothing more is
// read), "Timed out reading frame" (with a `deadline`), or "Invalid UTF-8 at byte {} ({} bytes)".
Result<std::string> read_message(int fd, std::optional<Deadline> deadline = std::nullopt);

// One frame read piece by piece from a non-blocking socket, as its bytes arrive, so one reader
// can serve many connections at once. The faults are those of `read_message`.
class FrameReader {
public:
    enum class State { reading, complete, failed };
    struct Progress {
        State state = State::reading;
        size_t bytes = 0;  // read by this call
    };
    // Reads what `fd` holds now, at most about `budget` bytes; `complete` once the frame is in.
    Progress read_available(int fd, size_t budget);
    bool started() const { return started_; }
    // The payload of a complete frame, moved out.
    std::string take_payload() { return std::move(payload_); }
    // Why the frame failed.
    const std::string& error() const { return error_; }

private:
    Progress failed(std::string why, size_t bytes);

    unsigned char prefix_[4] = {0, 0, 0, 0};
    size_t prefix_have_ = 0;
    uint32_t len_ = 0;
    size_t have_ = 0;
    std::string payload_;
    std::string error_;
    bool started_ = false;
};

// Where a delivered text came from: a frame payload ends with the frame's own "\n", a rendered
// spool row does not.
enum class PayloadKind { frame, spool_row };

struct Delivery {
    std::string from;  // empty for an anonymous sender
    std::string body;
    friend bool operator==(const Delivery&, const Delivery&) = default;
};

// Splits `text`: after "__REPLY_TO__:" the sender runs to the first "\n" and the body follows;
// otherwise the sender is empty and the whole text is the body. For a frame the final "\n" is
// dropped first.
Delivery split_payload(std::string_view text, PayloadKind kind);

}  // namespace vyk
