#pragma once
// The idle hook: Self's host session went idle, so the psyche's echo-commune cadence may start
// counting (the sentinel ".more-done" in the psyche's perch directory).

#include <string>
#include <string_view>

namespace vyk {

// Creates the empty sentinel ".more-done" in the perch directory of "<self_id>-psyche" when
// VYK_ECHO_COMMUNE is not set, Self's record is Live with a session id and the psyche is ready.
// An existing sentinel is left as it is, so its age keeps counting. Never fails, prints nothing.
void write_more_done_sentinel(std::string_view self_id);

// The `hook-idle` body: reads the hook input and writes the sentinel of this session's perch.
// Returns the hook's stdout, always empty.
std::string run_idle_hook();

}  // namespace vyk
