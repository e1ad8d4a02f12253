#pragma once
// Standard output's outcome. What a command prints is its result: a write or flush of standard
// output that fails (a full disk, a closed pipe, /dev/full) fails the command, unless the process
// runs a hook, which never fails its host.

#include <string_view>

#include "sys/fd.h"

namespace vyk {

// A write of ours to STDOUT_FILENO, past stdio, failed with `err`.
void note_stdout_failure(int err);
// Every raw write of ours to standard output: `write_all_unless_stopped` on STDOUT_FILENO, so a
// stop signal ends it however long the reader leaves it blocked. A failed write is noted
// (`note_stdout_failure`); one a stop cut short is not: the process ends as it does on any stop.
StoppableWrite write_stdout(std::string_view data);
// Flushes standard output now; false (the reason kept for `finish_stdout`) when that or an
// earlier write of it failed. For output that must be out before the command goes on.
bool flush_stdout();
// The hook guard's promise: this process exits as its handler says, whatever became of stdout.
void ignore_stdout_failures();
// Flushes standard output. When that or any earlier write of it failed: one line on stderr
// ("cannot write to standard output: <reason>") and 1 (or `code` when that is already a
// failure); otherwise `code`.
int finish_stdout(int code);

}  // namespace vyk
