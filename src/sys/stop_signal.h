#pragma once
// The stop signals (SIGTERM, SIGINT, SIGHUP) as one process-wide mark that the waits of `sys/fd`
// look at: a process whose stop was asked for is never held by an open or a lock wait of ours.

namespace vyk {

// Records that a stop signal came. Async-signal-safe: every stop handler of ours calls it.
void note_stop_signal() noexcept;
// Whether a stop signal has come to this process.
bool stop_signal_seen() noexcept;

}  // namespace vyk
