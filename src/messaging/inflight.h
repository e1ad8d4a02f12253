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
#include "sys/file_time.h"
#include "sys/result.h"
#include "sys/text.h"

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

// How far a journal that cannot be cleared is settled: the file (device and inode), the offset
// up to which every line in it was settled, and the FNV-1a hash of the bytes before that offset
// (a new journal that took a removed one's inode is told apart by them). The lines past the
// offset are new. An append-only journal keeps its inode and grows; a journal that was cleared
// or replaced is another file.
struct JournalMark {
    uint64_t dev = 0, ino = 0;
    uint64_t settled = 0;
    uint64_t hash = kFnv1a64Basis;
    bool operator==(const JournalMark&) const = default;
};

// What the journal of a perch holds, read line by line (no cap on the file, each line at most
// `longest_line`), in order.
struct InflightRead {
    std::vector<InflightEntry> entries;
    std::vector<std::string> unreadable;  // lines that hold no {from, body} (a torn last line too), as read
    std::vector<size_t> oversized;        // the lengths of lines too long for a delivery, not kept
    int error = 0;                        // errno when the journal could not be read; 0 also when there is none
    uint64_t passed_over = 0;             // bytes before the read began, settled by the mark given
    std::optional<JournalMark> mark;      // all the file held, once it was read to its end
    bool settled_whole() const { return unreadable.empty() && oversized.empty() && error == 0; }
};
// Reads the journal of `id`; with `settled` naming this file, whose bytes up to its offset are
// still those it hashed, only the lines past that offset.
InflightRead read_inflight(std::string_view id, size_t longest_line = MAX_JOURNAL_LINE,
                           const JournalMark* settled = nullptr);

// Empties the journal of `id`: every message in it is settled. The error says why it stays (an
// immutable file, a directory that refuses the removal); a missing journal is empty already.
Status clear_inflight(std::string_view id);

// The mark of all the journal of `id` holds now, nothing when no regular file is there or it
// cannot be read. With `known` naming this file, only the bytes past its offset are read: those
// before it were hashed then, and a journal is only ever appended to.
std::optional<JournalMark> mark_whole_journal(std::string_view id, const std::optional<JournalMark>& known);

// The settled mark of the journal of `id`: "<vykery>/.inflight-<id>.settled", beside the wrapper
// pid files, since the perch directory that refuses the journal's removal may refuse it too; a
// JSON object {dev, ino, settled, fnv1a64} (the hash in 16 hex digits). Written only by the one
// wrapper that holds the perch's wrapper lock.
std::filesystem::path journal_mark_path(std::string_view id);
// The mark, nothing when there is none; an error when what stands there is no mark (the caller
// sets it aside).
Result<std::optional<JournalMark>> read_journal_mark(std::string_view id);
// Replaces the mark whole (written beside it, then renamed).
Status write_journal_mark(std::string_view id, const JournalMark& mark);
// Removes the mark; a missing one is removed already.
Status remove_journal_mark(std::string_view id);

// The journal of a perch as far as a change to it shows.
using JournalStamp = FileStamp;
// The stamp of what stands at the journal's path (not followed), nothing when nothing does.
std::optional<JournalStamp> journal_stamp(std::string_view id);

}  // namespace vyk
