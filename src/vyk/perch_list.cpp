// `list` and `list-working`: parse, filter, print. An empty result is one line saying so, exit 0.

#include "vyk/perch_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/id_validate.h"
#include "common/list_filter.h"
#include "common/time.h"
#include "common/vykery.h"
#include "vyk/handlers.h"
#include "vyk/id_check.h"

namespace vyk {

std::vector<KnownPerch> known_perches() {
    std::vector<KnownPerch> out;
    for (auto& [id, info] : enumerate_perches()) {
        if (!validate_id(id)) continue;
        const bool online = is_perch_online(id);
        out.push_back(KnownPerch{std::move(id), std::move(info), online});
    }
    // Sorted by id, so the listing order does not depend on the order in which the perches were
    // enumerated.
    std::sort(out.begin(), out.end(), [](const KnownPerch& a, const KnownPerch& b) { return a.id < b.id; });
    return out;
}

std::optional<int64_t> parse_started(std::string_view started) {
    const std::string text(started);
    std::tm tm{};
    // strptime returns the first character it did not read; only the end of the text or the blank
    // before the zone label may follow, so "2024-01-02 03:04:05 X" parses while "2024-01-02
    // 03:04:05Z" does not.
    const char* rest = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (rest == nullptr || (*rest != '\0' && *rest != ' ')) return std::nullopt;
    // -1 lets mktime decide from the local zone whether daylight saving applies; mktime's -1
    // result counts as failure, so a time exactly one second before the epoch is refused as well.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<int64_t>(t);
}

std::vector<std::string> format_perch_lines(const std::vector<KnownPerch>& perches, int64_t now) {
    struct Row {
        std::string id, state, online, age, cwd;
    };
    std::vector<Row> rows;
    size_t w_id = 0, w_state = 0, w_age = 0;
    for (const auto& p : perches) {
        const auto at = parse_started(p.info.started);
        // When `started` does not parse, the age column shows its raw text; a perch without a
        // recorded working directory shows "-".
        Row r{p.id, std::string(perch_state_text(p.info.state)), p.online ? "online" : "offline",
              at ? relative_time(*at, now) : p.info.started, p.info.cwd.value_or("-")};
        w_id = std::max(w_id, r.id.size());
        w_state = std::max(w_state, r.state.size());
        w_age = std::max(w_age, r.age.size());
        rows.push_back(std::move(r));
    }
    std::vector<std::string> lines;
    for (const auto& r : rows) {
        // Each {:<{}} takes the next argument as its width, so id, state and age are padded to the
        // widest row; the online column is fixed at 7, the length of "offline", and cwd is last
        // and unpadded. With ids "a" and "bcd", w_id is 3 and "a" prints as "a" plus two blanks
        // before the separator.
        lines.push_back(fmt::format("{:<{}}  {:<{}}  {:<7}  {:<{}}  {}", r.id, w_id, r.state, w_state, r.online,
                                    r.age, w_age, r.cwd));
    }
    return lines;
}

namespace {

void print_lines(const std::vector<KnownPerch>& perches, const std::string& none) {
    if (perches.empty()) {
        std::printf("%s\n", none.c_str());
        return;
    }
    for (const auto& line : format_perch_lines(perches, now_epoch_secs())) std::printf("%s\n", line.c_str());
}

}  // namespace

int handle(const cmd::List& c) {
    const ListMode mode = list_mode_from_flags(c.all, c.offline);
    std::vector<std::string> repo_names;
    if (c.here) repo_names = derive_current_repo_names();
    std::vector<KnownPerch> shown;
    for (auto& p : known_perches()) {
        // An online perch is kept only when the mode shows online perches, an offline one only
        // when it shows offline ones; --here further keeps perches with history in one of the
        // current repository names.
        if (p.online ? !shows_online(mode) : !shows_offline(mode)) continue;
        if (c.here && !perch_has_any_repo_history(p.id, repo_names)) continue;
        shown.push_back(std::move(p));
    }
    // The trailing blank in "online " and "offline " keeps "No perches." correct when both kinds
    // are shown.
    const char* kind = mode == ListMode::Online ? "online " : mode == ListMode::Offline ? "offline " : "";
    print_lines(shown, fmt::format("No {}perches{}.", kind, c.here ? " for this repository" : ""));
    return 0;
}

int handle(const cmd::ListWorking& c) {
    if (!ids_valid({&c.self_id})) return 1;
    std::vector<KnownPerch> shown;
    for (auto& p : known_perches()) {
        // Only online perches in the Working state qualify; with a self id, only those whose
        // recorded parent is that id.
        if (!p.online || p.info.state != PerchState::Working) continue;
        if (c.self_id && p.info.parent_id != c.self_id) continue;
        shown.push_back(std::move(p));
    }
    print_lines(shown, c.self_id ? fmt::format("No working perches of {}.", *c.self_id) : "No working perches.");
    return 0;
}

}  // namespace vyk
