#pragma once
// `send TARGET [FROM] [--reply-to ID] [--deferred]` (alias `deliver`) and the deprecated `reply`:
// the body from standard input, silent on success, one line and exit 1 when the message could
// neither be sent nor spooled.

#include <string>

namespace vyk {

// Reads the body, then delivers it from `sender` to `target` (spooled only, and deferred, when
// `deferred`); prints the failure line and returns 1 when it could neither be sent nor spooled.
int send_body(const std::string& target, const std::string& sender, bool deferred);

}  // namespace vyk
