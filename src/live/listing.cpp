#include "live/listing.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "live/boot_spine.h"
#include "live/psyche_status.h"
#include "live/start.h"
#include "perch/listing.h"

namespace vyk {

std::vector<std::string> live_agent_lines(const std::vector<KnownPerch>& perches, int64_t now) {
    std::vector<std::string> lines = format_perch_lines(perches, now);
    for (size_t i = 0; i < lines.size() && i < perches.size(); ++i)
        lines[i] += fmt::format("{} spine:{}", running_wrapper_pid(perches[i].id) ? " psyche:running" : " psyche:stopped",
                                spine_status_text(spine_status(perches[i].id)));
    return lines;
}

std::vector<std::string> psyche_lines() {
    constexpr std::string_view kSuffix = "-psyche";
    struct Row {
        std::string id, run, gen, name;
    };
    std::vector<Row> rows;
    size_t w_id = 0, w_run = 0;
    for (const KnownPerch& p : known_perches()) {
        if (p.info.state != PerchState::Psyche) continue;
        const std::string self = p.id.size() > kSuffix.size() && p.id.ends_with(kSuffix)
                                     ? p.id.substr(0, p.id.size() - kSuffix.size())
                                     : p.id;
        const auto pid = running_wrapper_pid(self);
        const auto status = read_psyche_status(self);
        Row r{p.id, pid ? fmt::format("running pid {}", *pid) : "stopped",
              status ? fmt::format("gen {}", status->generation) : "gen -", status ? status->session_name : "-"};
        w_id = std::max(w_id, r.id.size());
        w_run = std::max(w_run, r.run.size());
        rows.push_back(std::move(r));
    }
    std::vector<std::string> lines;
    for (const Row& r : rows) lines.push_back(fmt::format("{:<{}}  {:<{}}  {}  {}", r.id, w_id, r.run, w_run, r.gen, r.name));
    return lines;
}

}  // namespace vyk
