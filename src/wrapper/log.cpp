#include "wrapper/log.h"

#include <fcntl.h>

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "sys/fd.h"
#include "sys/text.h"
#include "sys/time.h"

namespace vyk {

void append_log_line(const std::filesystem::path& log_path, std::string_view message) {
    // Opened for every line: a successor wrapper appends to the same file.
    auto fd = open_fd(log_path, O_WRONLY | O_APPEND | O_CREAT);
    if (!fd) return;
    // A line holds senders' and messages' text: its control characters are written out, so one
    // event stays one line and nothing in it acts on a terminal that shows the log.
    (void)write_all(fd->get(),
                    fmt::format("[{}] {}\n", format_local(now_epoch_secs(), "%H:%M:%S"), escape_controls(message)));
}

MonoInstant epoch_to_instant(int64_t epoch) {
    const MonoInstant now = std::chrono::steady_clock::now();
    const int64_t unix_now = now_epoch_secs();
    if (epoch >= unix_now) return now;
    if (epoch < 0 && unix_now > std::numeric_limits<int64_t>::max() + epoch) return now;  // age overflows
    const int64_t age = unix_now - epoch;
    using Rep = MonoInstant::duration::rep;
    // How far back the clock reaches from now, in whole seconds (unsigned: the span may pass 2^63).
    const uint64_t span = static_cast<uint64_t>(now.time_since_epoch().count()) -
                          static_cast<uint64_t>(std::numeric_limits<Rep>::min());
    const uint64_t per_second =
        static_cast<uint64_t>(std::chrono::duration_cast<MonoInstant::duration>(std::chrono::seconds(1)).count());
    const uint64_t longest = std::min(span, static_cast<uint64_t>(std::numeric_limits<Rep>::max())) / per_second;
    if (static_cast<uint64_t>(age) > longest) return now;
    return now - std::chrono::seconds(age);
}

int64_t instant_to_epoch(MonoInstant instant) {
    const auto since = std::chrono::steady_clock::now() - instant;
    return now_epoch_secs() - std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace vyk
