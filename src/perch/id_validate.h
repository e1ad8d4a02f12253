#pragma once
// The rule for ids that come from a user, a host or a file name, checked before an id becomes a
// directory, a file name or a git branch: 1 to 64 of [A-Za-z0-9_-], optionally followed by
// "-psyche", "-spine" or "-touch" (a live agent's companion perches: its psyche and supervisors).

#include <string>
#include <string_view>

#include "sys/result.h"

namespace vyk {

// The refusal of `validate_id`: the id exactly as given.
struct InvalidAgentId {
    std::string id;

    // "invalid agent_id '<id>': must match [A-Za-z0-9_-]{1,64}" (the id as `invalid_id_line` writes
    // it), or for a Self id refused for its companion suffix "invalid agent_id '<id>': a live agent
    // id must not end in "<suffix>""
    std::string display() const;
    // "INVALID_ID:<id>", the line printed when an operation refuses the id (`invalid_id_line`).
    std::string token() const;
};

// "INVALID_ID:" and `id` as `printable` writes a name: an id refused for what it holds may hold a
// terminal's controls or a line break, and the line must show them, not obey them. An id of
// printable ASCII is shown as it is.
std::string invalid_id_line(std::string_view id);

// Succeeds when `id` is 1 to 64 ASCII letters, digits, "_" or "-", optionally followed by
// "-psyche", "-spine" or "-touch".
Result<void, InvalidAgentId> validate_id(std::string_view id);
// Succeeds when `id` can name a live agent (Self): 1 to 64 ASCII letters, digits, "_" or "-", not
// ending in "-psyche", "-spine" or "-touch" (those name an agent's psyche and supervisors).
Result<void, InvalidAgentId> validate_self_id(std::string_view id);

}  // namespace vyk
