#pragma once
// The delivery journal of a perch polled by a psyche wrapper: "inflight.jsonl" in the perch, one
// {from, body} line per delivery, written and synced by the inner poll before it marks the row or
// acknowledges the frame. From then until the wrapper has settled the message (the host took it,
// or it was spooled back or set aside) the journal holds it, so a wrapper killed meanwhile loses
// nothing: the next wrapper spools the journal back. At least once: a kill after the host took a
// message but before the clear gives it twice.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/frame.h"
#include "sys/result.h"

namespace vyk {

// Set by the wrapper on its inner poll, which journals while it is non-empty.
inline constexpr const char* UNDER_WRAPPER_NO_DEFER = "no-defer";  // journal, but defer no handoff
// The inner poll's exit code when a delivery could not be journaled: the delivery was not made
// (the row stays pending, the frame was spooled or refused), which says nothing about the poll.
inline constexpr int JOURNAL_REFUSED_EXIT_CODE = 3;
// The longest line a delivery can make: a whole frame of bytes that JSON writes six-fold
// ("\u0001"), and the keys around it. A longer line is no line of ours.
inline constexpr size_t MAX_JOURNAL_LINE = 6 * size_t{kMaxFrameBytes} + 64;

// perch_dir(`id`)/"inflight.jsonl".
std::filesystem::path inflight_journal_path(std::string_view id);

// True when VYK_UNDER_WRAPPER is non-empty: this poll's deliveries go through the journal.
bool journal_deliveries();

// Appends {from, body} to the journal of `id` and syncs it to disk before returning. A write or
// sync that fails takes its part-line back out, so a refused delivery leaves no torn line.
Status journal_delivery(std::string_view id, std::string_view from, std::string_view body);

struct InflightEntry {
    std::string from;  // "" for an anonymous sender
    std::string body;
    bool operator==(const InflightEntry&) const = default;
};

// What the journal of a perch holds, read line by line (no cap on the file, each line at most
// `longest_line`), in order.
struct InflightRead {
    std::vector<InflightEntry> entries;
    std::vector<std::string> unreadable;  // lines that hold no {from, body} (a torn last line too), as read
    std::vector<size_t> oversized;        // the lengths of lines too long for a delivery, not kept
    int error = 0;                        // errno when the journal could not be read; 0 also when there is none
    bool settled_whole() const { return unreadable.empty() && oversized.empty() && error == 0; }
};
InflightRead read_inflight(std::string_view id, size_t longest_line = MAX_JOURNAL_LINE);

// Empties the journal of `id`: every message in it is settled. The error says why it stays (an
// immutable file, a directory that refuses the removal); a missing journal is empty already.
Status clear_inflight(std::string_view id);

// The journal of a perch as far as a change to it shows: its file, length and modification time.
struct JournalStamp {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0;
    bool operator==(const JournalStamp&) const = default;
};
// The stamp of what stands at the journal's path (not followed), nothing when nothing does.
std::optional<JournalStamp> journal_stamp(std::string_view id);

}  // namespace vyk
