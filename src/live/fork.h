#pragma once
// Forking an agent: its saved context ("live_context.md", and "memformat.xml" when there is one)
// copied in the tracked store to a new agent id and committed there. No perch, process or sessions
// log changes.

#include <string_view>

#include "sys/result.h"

namespace vyk {

// Validates both ids by the Self id rule (raw user input is fine), then copies and commits.
// Errors, in the order the checks run: "INVALID_SRC:{src} ({why})", "INVALID_NEW_ID:{new} ({why})", "INVALID_FORK:{src} src
// and new_id must differ", "COLLISION:{new} already has a perch (use a different new_id)",
// "NO_CONTEXT:{src} (no agents/{src}/live_context.md — nothing to fork)", "COPY_FAILED:{from} ->
// {to} ({why})". A failed memformat copy or commit prints its "[fork] " line on stderr and the
// fork still succeeds.
Status fork_files_only(std::string_view src, std::string_view new_id);

}  // namespace vyk
