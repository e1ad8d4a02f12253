/*
 * Parses each perch's started stamp into Unix time and lays the perches out as aligned text rows,
 * measuring each padded column in one pass before formatting any line.
 */
#include "perch/listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "sys/text.h"
#include "sys/time.h"

namespace vyk {

std::optional<int64_t> parse_started(std::string_view started) {
    const std::string text(started);
    std::tm tm{};
    const char* rest = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    // Only the end of the text or the blank before the zone label may follow the seconds; anything
    // else is refused.
    if (rest == nullptr || (*rest != '\0' && *rest != ' ')) return std::nullopt;
    // -1 lets mktime settle daylight saving from the local zone.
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
        Row r{p.id, std::string(perch_state_text(p.info.state)), p.online ? "online" : "offline",
              at ? relative_time(*at, now) : p.info.started, p.info.cwd ? printable(*p.info.cwd) : "-"};
        w_id = std::max(w_id, r.id.size());
        w_state = std::max(w_state, r.state.size());
        w_age = std::max(w_age, r.age.size());
        rows.push_back(std::move(r));
    }
    std::vector<std::string> lines;
    for (const auto& r : rows) {
        // The online column is fixed at 7, the width of "offline"; cwd goes last, unpadded.
        lines.push_back(fmt::format("{:<{}}  {:<{}}  {:<7}  {:<{}}  {}", r.id, w_id, r.state, w_state, r.online,
                                    r.age, w_age, r.cwd));
    }
    return lines;
}

}  // namespace vyk
