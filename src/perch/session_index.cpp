/*
 * Keeps each session-to-perch binding as an empty file whose name alone carries the perch id,
 * under a directory named from a hash of the session. Writes create or remove that file, and reads
 * list the names back. Empty sessions and invalid ids are skipped, and every failure is dropped.
 */
#include "perch/session_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "perch/id_validate.h"
#include "perch/paths.h"
#include "sys/dirs.h"
#include "sys/fd.h"
#include "sys/text.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

fs::path key_dir(std::string_view session) {
    // `{:016x}` zero-pads to 16 hex digits, so a hash of 0xabc names the directory
    // "0000000000000abc".
    return home_subfolder("session-index") / fmt::format("{:016x}", fnv1a64(session));
}

}  // namespace

bool is_self_state(PerchState state) {
    return state != PerchState::Psyche && state != PerchState::Spine && state != PerchState::Touch;
}

void index_session(std::string_view id, std::string_view session) {
    if (session.empty() || !validate_id(id)) return;
    const fs::path dir = key_dir(session);
    (void)make_dirs(dir);
    const fs::path entry = dir / std::string(id);
    (void)open_fd(entry, O_WRONLY | O_CREAT);
}

void unindex_session(std::string_view id, std::string_view session) {
    if (session.empty() || !validate_id(id)) return;
    const fs::path dir = key_dir(session);
    std::error_code ec;
    fs::remove(dir / std::string(id), ec);
    fs::remove(dir, ec);  // only when it is empty now
}

void rebind_session_index(std::string_view id, const std::optional<std::string>& old_session,
                          std::string_view session) {
    // The new entry is made before the old one goes, so the perch is never absent from both.
    index_session(id, session);
    if (old_session && *old_session != session) unindex_session(id, *old_session);
}

std::vector<std::string> indexed_perches(std::string_view session) {
    std::vector<std::string> ids;
    if (session.empty()) return ids;
    std::error_code ec;
    fs::directory_iterator it(key_dir(session), ec), end;
    // An iteration error ends the loop, returning the ids gathered so far.
    for (; !ec && it != end; it.increment(ec)) {
        // Only the names are used: nothing in the index is ever opened or followed.
        std::string name = it->path().filename().native();
        if (validate_id(name)) ids.push_back(std::move(name));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace vyk
