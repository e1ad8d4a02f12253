#pragma once
// What `new-alarm` is given: the moment of a reminder ("+30m", "+1h30m", an RFC 3339 time, or a
// local date-time) and its text (words, a file, or standard input).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/frame.h"
#include "sys/result.h"

namespace vyk {

// A reminder's text is capped as a sent message is.
inline constexpr size_t kMaxAlarmMessageBytes = kMaxFrameBytes;


// "+<rel>" relative to now, else an absolute date-time; errors carry their own texts.
Result<int64_t> parse_time_spec(std::string_view spec);
// The offset in seconds of the text after "+": "Nm", "Nh" or "NhMm" (signed counts allowed).
Result<int64_t> parse_relative_spec(std::string_view s);
// RFC 3339 with a zone, or "%Y-%m-%dT%H:%M:%S" read as local time (refused when the local time
// is skipped or repeated by a clock change).
Result<int64_t> parse_absolute_spec(std::string_view spec);
// The words joined by blanks when they hold more than whitespace, else the message file, else
// standard input (trailing CR/LF removed from the last two). A text above
// `kMaxAlarmMessageBytes` is refused ("NEW-ALARM-INVALID: message too large: …"); no more than
// that is kept in memory, however much arrives.
Result<std::string> resolve_body(const std::vector<std::string>& message,
                                 const std::optional<std::filesystem::path>& message_file);
// True when a path-converting shell has turned a leading-"/" text into a Windows path.
bool is_msys_mangled(std::string_view text);

}  // namespace vyk
