#include "commands/message_body.h"

#include <unistd.h>

#include <fmt/format.h>

#include "messaging/frame.h"
#include "sys/fd.h"
#include "sys/utf8.h"

namespace vyk {

Result<std::string> read_message_body() {
    // One byte over the limit may be the newline that is removed; the rest is read but not kept.
    constexpr size_t keep = size_t{kMaxFrameBytes} + 1;
    uint64_t total = 0;
    auto input = read_all(STDIN_FILENO, keep, &total);
    if (!input) return fail(fmt::format("cannot read standard input: {}", input.error()));
    std::string body = std::move(*input);
    if (total > body.size()) return fail(fmt::format("Message too large: {} bytes", total));
    if (!body.empty() && body.back() == '\n') body.pop_back();
    if (body.size() > kMaxFrameBytes) return fail(fmt::format("Message too large: {} bytes", body.size()));
    if (!is_valid_utf8(body)) return fail("Message is not valid UTF-8");
    return body;
}

}  // namespace vyk
