#pragma once
// Standard output's outcome. What a command prints is its result: a write or flush of standard
// output that fails (a full disk, a closed pipe, /dev/full) fails the command, unless the process
// runs a hook, which never fails its host. And standard error's lines said under a lock, which
// wait until it is let go.

#include <string_view>

#include "sys/fd.h"

namespace vyk {

// A write of ours to STDOUT_FILENO, past stdio, failed with `err`.
void note_stdout_failure(int err);
// Every raw write of ours to standard output: `write_all_unless_stopped` on STDOUT_FILENO, so a
// stop signal ends it however long the reader leaves it blocked, serving `side` meanwhile. A
// failed write is noted (`note_stdout_failure`); one a stop cut short or `side` gave up is not: the
// process ends as it does on any stop, or goes on.
StoppableWrite write_stdout(std::string_view data, WhileBlocked* side = nullptr);
// Flushes standard output now; false (the reason kept for `finish_stdout`) when that or an
// earlier write of it failed. For output that must be out before the command goes on.
bool flush_stdout();
// The hook guard's promise: this process exits as its handler says, whatever became of stdout.
void ignore_stdout_failures();
// Flushes standard output. When that or any earlier write of it failed: one line on stderr
// ("cannot write to standard output: <reason>") and 1 (or `code` when that is already a
// failure); otherwise `code`.
int finish_stdout(int code);

// Writes `text` to standard error: at once, or, while this thread holds a `StderrHold`, once the
// last of them ends (after what was held before it).
void write_stderr(std::string_view text);

// Holds this thread's `write_stderr` text while it lives. Every lock another process waits for
// carries one (`FileLock`, an SQLite write transaction) that ends only once the lock is let go: a
// reader that stops reading our stderr (a terminal paused, a host that does not read a background
// run's output) then blocks a write of ours, never the lock's other users, who wait for it only
// within their bound. What was held goes out whole and in order, also when a fatal stop unwinds
// past the lock.
class StderrHold {
public:
    StderrHold();
    StderrHold(StderrHold&& o) noexcept;
    StderrHold& operator=(StderrHold&&) = delete;
    StderrHold(const StderrHold&) = delete;
    StderrHold& operator=(const StderrHold&) = delete;
    ~StderrHold();

private:
    bool counted_ = true;  // false once moved from
};

}  // namespace vyk
