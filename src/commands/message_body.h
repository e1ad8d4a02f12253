#pragma once
// The body of `send`, `ring` and `reply`: standard input read to its end, one trailing newline
// removed (what `echo` and a here-document add).

#include <string>

#include "sys/result.h"

namespace vyk {

// Errors: "Message too large: {} bytes" above 16777216 bytes (memory stays bounded however much
// arrives), "Message is not valid UTF-8".
Result<std::string> read_message_body();

}  // namespace vyk
