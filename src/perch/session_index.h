#pragma once
// The session index: which perches are bound to a host session, so that a hook finds its
// session's perch without reading every perch record. One empty file per binding,
// "<home>/session-index/<key>/<perch id>", the key being the 64-bit FNV-1a hash of the session id
// in 16 hex digits. It is only a fast path: an entry may be stale (the perch has since moved to
// another session or gone), so every reader checks the record an entry names, and a lookup that
// finds no entry falls back to the walk over the perches. Every failure is ignored.
//
// An entry is written where a session id is stored (`register_perch`, `take_over_record`,
// `patch_session_id`; the old binding's file removed) and by a lookup whose walk found a binding
// the index lacked. Only names are read, never the files. An entry counts only when the perch is a
// self perch whose record holds that session id.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "perch/record.h"

namespace vyk {

// Only the perches a session lookup can return are indexed: not a psyche, a Spine or a Touch.
bool is_self_state(PerchState state);

// Records that perch `id` is bound to `session` (non-empty).
void index_session(std::string_view id, std::string_view session);
// Drops that record, when the perch leaves the session.
void unindex_session(std::string_view id, std::string_view session);
// After perch `id`'s record moved from `old_session` (none: no record before) to `session`: the
// new binding indexed, the old one dropped when it differs.
void rebind_session_index(std::string_view id, const std::optional<std::string>& old_session,
                          std::string_view session);
// The ids indexed under `session`: valid ids only, sorted; each to be checked against its record.
std::vector<std::string> indexed_perches(std::string_view session);

}  // namespace vyk
