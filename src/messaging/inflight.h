#pragma once
// The delivery journal of a perch polled by a psyche wrapper: "inflight.jsonl" in the perch, one
// {from, body} line per delivery, written and synced by the inner poll before it marks the row or
// acknowledges the frame. From then until the wrapper has settled the message (the host took it,
// or it was spooled back or set aside) the journal holds it, so a wrapper killed meanwhile loses
// nothing: the next wrapper spools the journal back. At least once: a kill after the host took a
// message but before the clear gives it twice.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

namespace vyk {

// Set by the wrapper on its inner poll, which journals while it is non-empty.
inline constexpr const char* UNDER_WRAPPER_NO_DEFER = "no-defer";  // journal, but defer no handoff

// perch_dir(`id`)/"inflight.jsonl".
std::filesystem::path inflight_journal_path(std::string_view id);

// True when VYK_UNDER_WRAPPER is non-empty: this poll's deliveries go through the journal.
bool journal_deliveries();

// Appends {from, body} to the journal of `id` and syncs it to disk before returning.
Status journal_delivery(std::string_view id, std::string_view from, std::string_view body);

struct InflightEntry {
    std::string from;  // "" for an anonymous sender
    std::string body;
    bool operator==(const InflightEntry&) const = default;
};

// The whole lines of the journal of `id`, in order; a torn or malformed line (a poll killed in
// its write, before it printed anything) is passed over.
std::vector<InflightEntry> read_inflight(std::string_view id);

// Empties the journal of `id`: every message in it is settled.
void clear_inflight(std::string_view id);

}  // namespace vyk
