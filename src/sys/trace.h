#pragma once
// The trace switch: chatty diagnostics on stderr only when QEL_TRACE is on.

namespace vyk {

// True when QEL_TRACE is set, valid UTF-8, not empty and not exactly "0". Read afresh each call.
bool trace_enabled();

}  // namespace vyk
