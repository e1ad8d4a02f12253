/*
 * Answers questions about the perches of the vykery directory by reading each perch's ready marker
 * and record and checking process liveness. `known_perches` lists and sorts them, and
 * `find_session_perch` picks among them with `best`, which keeps the lowest `rank`.
 * `clear_perch_markers` removes marker and inbox files but leaves directories, the record and the
 * spool.
 */
#include "perch/queries.h"

#include <algorithm>
#include <tuple>

#include "perch/id_validate.h"
#include "perch/paths.h"
#include "sys/env.h"
#include "sys/proc.h"
#include "sys/utf8.h"

namespace vyk {
namespace {

// Smaller is better; `known_perches` is sorted by id, so the first best one wins the tie.
std::tuple<bool, bool> rank(const KnownPerch& p) { return {!p.online, p.info.state == PerchState::Working}; }

// Strict `<` keeps the earlier of equal ranks. Example: a offline listener (1,0), b online working
// (0,1), c online listener (0,0) gives c.
template <class Match>
std::optional<std::string> best(const std::vector<KnownPerch>& perches, Match match) {
    const KnownPerch* found = nullptr;
    for (const auto& p : perches) {
        if (match(p) && (found == nullptr || rank(p) < rank(*found))) found = &p;
    }
    if (found == nullptr) return std::nullopt;
    return found->id;
}

}  // namespace

bool is_perch_online(std::string_view id) {
    std::error_code ec;
    // An error while checking the marker counts as a missing marker.
    if (!fs::exists(ready_file(id), ec)) return false;
    auto info = read_info_file(info_file(id));
    if (!info) return false;
    if (auto pid = info->pid.as_number()) return is_process_alive(*pid);
    return true;  // a text pid ("BUSY" from a closed listener) counts as online unchecked
}

std::vector<std::pair<std::string, InfoJson>> enumerate_perches() {
    std::vector<std::pair<std::string, InfoJson>> out;
    std::error_code ec;
    fs::directory_iterator it(vykery_dir(), ec), end;
    // A listing error ends the list early with what was gathered; non-directories, unreadable
    // records and names that are not UTF-8 are passed by.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code dec;
        if (!it->is_directory(dec)) continue;
        auto info = read_info_file(it->path() / "info.json");
        if (!info) continue;
        auto name = utf8_file_name(it->path());
        if (!name) continue;
        out.emplace_back(std::move(*name), std::move(*info));
    }
    return out;
}

bool is_worker_perch(std::string_view id) {
    const size_t at = id.rfind("-w");
    // Examples: "a-w12" is a worker; "-w1" (empty prefix), "a-w" (no digits) and "a-w1-w" (the
    // last "-w" has no digits) are not.
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view digits = id.substr(at + 2);
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<KnownPerch> known_perches() {
    std::vector<KnownPerch> out;
    for (auto& [id, info] : enumerate_perches()) {
        if (!validate_id(id)) continue;
        const bool online = is_perch_online(id);
        out.push_back(KnownPerch{std::move(id), std::move(info), online});
    }
    std::sort(out.begin(), out.end(), [](const KnownPerch& a, const KnownPerch& b) { return a.id < b.id; });
    return out;
}

std::optional<std::string> find_session_perch() {
    const auto perches = known_perches();
    if (const auto session = env_nonempty("VYK_SESSION_ID")) {
        // No session match falls through to the host-process match rather than failing.
        if (auto id = best(perches, [&](const KnownPerch& p) { return p.info.session_id == *session; })) return id;
    }
    if (perches.empty()) return std::nullopt;  // spares the walk over /proc
    const auto host = get_parent_pid();
    if (!host) return std::nullopt;
    return best(perches, [&](const KnownPerch& p) { return p.info.parent_pid == host; });
}

void clear_perch_markers(const fs::path& perch) {
    for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
        std::error_code ec;
        // symlink_status does not follow links, so a link is removed itself and not its target; a
        // directory of that name is left in place.
        if (fs::is_regular_file(fs::symlink_status(perch / marker, ec)) ||
            fs::is_symlink(fs::symlink_status(perch / marker, ec)))
            fs::remove(perch / marker, ec);
    }
    std::error_code ec;
    fs::directory_iterator it(perch / "inbox", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // The extension is the text after the last dot, so ".msg" counts too (path::extension
        // would call that a name without one).
        const std::string name = it->path().filename().native();
        const size_t dot = name.rfind('.');
        // "a.msg" and ".msg" match; "msg" (no dot) and "a.msgx" do not.
        if (dot == std::string::npos || name.compare(dot + 1, std::string::npos, "msg") != 0) continue;
        std::error_code fec;
        if (!it->is_directory(fec)) fs::remove(it->path(), fec);
    }
}

void clear_perch_markers(const fs::path& perch, std::string_view /*unused_id*/) { clear_perch_markers(perch); }

bool self_is_alive(std::string_view self_id) {
    std::error_code ec;
    if (!fs::exists(ready_file(self_id), ec)) return false;
    const auto info = read_info_file(info_file(self_id));
    // A perch with a ready marker but an unreadable record counts as alive.
    if (!info) return true;
    // The host process outlives Self's re-polls; the poll's own pid may change between passes.
    if (info->parent_pid) return is_process_alive(*info->parent_pid);
    if (const auto pid = info->pid.as_number()) return is_process_alive(*pid);
    return true;
}

}  // namespace vyk
