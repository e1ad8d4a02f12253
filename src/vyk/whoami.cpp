/*
 * Finds the current session's perch among `known_perches` and prints its id for `whoami`.
 * `find_session_perch` first tries a session id match and then falls back to matching the host
 * ancestor pid. Among several matches, `best` picks one by `rank`.
 */
#include "vyk/whoami.h"

#include <cstdio>
#include <tuple>

#include "common/vykery.h"
#include "vyk/handlers.h"
#include "vyk/perch_list.h"

namespace vyk {
namespace {

// Smaller is better; `known_perches` is sorted by id, so the first best one wins the tie.
std::tuple<bool, bool> rank(const KnownPerch& p) { return {!p.online, p.info.state == PerchState::Working}; }

// A linear scan that replaces the current pick only when the new rank is strictly smaller, so ties
// keep the earlier perch. The tuple compares online state first: an online working perch (false,
// true) beats an offline idle one (true, false).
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

std::optional<std::string> find_session_perch() {
    const auto perches = known_perches();
    if (const auto session = env_nonempty("VYK_SESSION_ID")) {
        // If VYK_SESSION_ID is set but matches no perch, the search falls through to the parent
        // pid match.
        if (auto id = best(perches, [&](const KnownPerch& p) { return p.info.session_id == *session; })) return id;
    }
    if (perches.empty()) return std::nullopt;  // spares the walk over /proc
    const auto host = get_parent_pid();
    if (!host) return std::nullopt;
    return best(perches, [&](const KnownPerch& p) { return p.info.parent_pid == host; });
}

// Prints the id and exits 0, or prints `kNoSessionPerch` to standard error and exits 1.
int handle(const cmd::Whoami&) {
    const auto id = find_session_perch();
    if (!id) {
        std::fprintf(stderr, "%s\n", kNoSessionPerch);
        return 1;
    }
    std::printf("%s\n", id->c_str());
    return 0;
}

}  // namespace vyk
