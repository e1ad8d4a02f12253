#include "live/listing.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "live/boot_spine.h"
#include "live/psyche_status.h"
#include "live/start.h"
#include "perch/listing.h"
#include "perch/paths.h"

namespace vyk {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = "-psyche";

// The Self id of a psyche perch's id; other ids as they are.
std::string self_of(const std::string& id) {
    return id.size() > kSuffix.size() && id.ends_with(kSuffix) ? id.substr(0, id.size() - kSuffix.size()) : id;
}

// The live agent a listed perch stands for: a psyche perch stands for its Self.
std::string agent_of(const KnownPerch& p) { return p.info.state == PerchState::Psyche ? self_of(p.id) : p.id; }

// "running"; "starting" (a start or stop holds its start lock); "stopped" (no "ready": a
// deliberate stop); "dead" ("ready" without a wrapper: its Spine may restart it); "gave-up" (dead,
// and its Spine gave up on this generation).
std::string_view psyche_word(const std::string& self) {
    if (running_wrapper_pid(self)) return "running";
    if (psyche_start_lock_held(self)) return "starting";
    std::error_code ec;
    if (!fs::exists(ready_file(self + std::string(kSuffix)), ec)) return "stopped";
    const RestartRecord record = peek_restart_record(self);
    const auto status = read_psyche_status(self);
    return record.gave_up && status && status->generation == record.gen ? "gave-up" : "dead";
}

}  // namespace

std::vector<KnownPerch> live_agent_perches(std::vector<KnownPerch> perches) {
    std::set<std::string> selves;
    for (const KnownPerch& p : perches)
        if (p.info.state == PerchState::Live) selves.insert(p.id);
    std::vector<KnownPerch> out;
    for (KnownPerch& p : perches) {
        const bool self = p.info.state == PerchState::Live;
        const bool unattended_psyche = p.info.state == PerchState::Psyche && p.id.ends_with(kSuffix) &&
                                       !selves.count(agent_of(p)) && running_wrapper_pid(agent_of(p));
        if (self || unattended_psyche) out.push_back(std::move(p));
    }
    return out;
}

std::vector<std::string> live_agent_lines(const std::vector<KnownPerch>& perches, int64_t now) {
    std::vector<std::string> lines = format_perch_lines(perches, now);
    for (size_t i = 0; i < lines.size() && i < perches.size(); ++i)
        lines[i] += fmt::format(" psyche:{} spine:{}", psyche_word(agent_of(perches[i])),
                                spine_status_text(spine_status(agent_of(perches[i]))));
    return lines;
}

std::vector<std::string> psyche_lines() {
    struct Row {
        std::string id, run, gen, name;
    };
    std::vector<Row> rows;
    size_t w_id = 0, w_run = 0;
    for (const KnownPerch& p : known_perches()) {
        if (p.info.state != PerchState::Psyche) continue;
        const std::string self = self_of(p.id);
        const auto pid = running_wrapper_pid(self);
        const auto status = read_psyche_status(self);
        Row r{p.id, !pid ? "stopped" : *pid ? fmt::format("running pid {}", *pid) : "running (pid unknown)",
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
