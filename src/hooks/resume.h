#pragma once
// The session-resume context: for each perch attached to this host process, the block that tells
// the model how to use it (`vyk-active-perch`), a live agent's stored context (`psyche-context`)
// and, when its listener is gone, the `vyk_orphan_warning`; and the reorientation block after a
// clear or compact. Every function returns the text the hook prints.

#include <string>
#include <string_view>

namespace vyk {
struct HookInput;
}

namespace vyk::resume {

// The blocks of every attached perch, in id order. A perch is attached when its directory name
// is a valid id that is no worker perch's, its record parses, its state is no Psyche, Spine or
// Touch, its process runs (a text pid counts as running) and its `parent_pid`, when recorded and
// the host is known, is this process's host. A live one is bumped in the project's agent-id list.
std::string inject_active_perch_context();
// The `vyk-active-perch` block of `id`: the live form when `live`, else the listener form.
std::string print_active_perch_block(std::string_view id, bool live);
// True when the record of `id` holds a numeric pid whose process runs ("BUSY" does not).
bool is_perch_pid_alive(std::string_view id);

// `session-resume`: reads the hook input, then `run_with_input`.
std::string run();
// The session-resume output for the hook input `input`: `inject_active_perch_context`.
std::string run_with_input(const HookInput& input);

// The `tessaform-reorientation` block for perch `id` after a clear or compact.
std::string inject_reorientation(std::string_view id, bool live);

}  // namespace vyk::resume
