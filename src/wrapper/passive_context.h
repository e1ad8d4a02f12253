#pragma once
// The passive-context block appended to every message a psyche's host session is fed: Self's
// timed reminders that are still outstanding.

#include <cstdint>
#include <string>
#include <string_view>

namespace vyk {

// The block for the pulse file of `self_id` at `now` (Unix seconds): a line feed,
// [PASSIVE_CONTEXT kind="OUTSTANDING_PULSES"], one line `  epoch <epoch>: <quoted message>` per
// entry due after `now` in file order, "File path: <pulse file>", [/PASSIVE_CONTEXT]. Empty when
// the file is missing, unreadable, not an array, or holds nothing due after `now`.
std::string compose_passive_context_at(std::string_view self_id, int64_t now);
// The same at the current time.
std::string compose_passive_context(std::string_view self_id);

}  // namespace vyk
