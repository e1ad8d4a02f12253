#pragma once
// The wrapper log, one line per event ("[HH:MM:SS] text"), and the conversion between Unix seconds
// and the monotonic clock by which a wrapper's 24-hour refresh clock survives a handoff.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vyk {

using MonoInstant = std::chrono::steady_clock::time_point;

// Appends "[<local %H:%M:%S>] `message`\n" to `log_path` (created when missing, never truncated);
// a log that cannot be opened or written loses the line, nothing else.
void append_log_line(const std::filesystem::path& log_path, std::string_view message);

// The monotonic instant `epoch` Unix seconds stands for: now minus its age; now for an epoch not in
// the past or one too far back for the clock.
MonoInstant epoch_to_instant(int64_t epoch);
// The Unix seconds of `instant`: now minus the whole seconds since it.
int64_t instant_to_epoch(MonoInstant instant);

}  // namespace vyk
