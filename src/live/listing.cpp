#include "live/listing.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "live/boot_spine.h"
#include "live/psyche_status.h"
#include "live/running_wrapper.h"
#include "perch/id_validate.h"
#include "perch/listing.h"
#include "perch/paths.h"

namespace vyk {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = "-psyche";
constexpr const char* kUnknown = "-";

// The Self id of a psyche perch's id; other ids as they are.
std::string self_of(const std::string& id) {
    return id.size() > kSuffix.size() && id.ends_with(kSuffix) ? id.substr(0, id.size() - kSuffix.size()) : id;
}

// The live agent a listed perch stands for: a psyche perch stands for its Self.
std::string agent_of(const KnownPerch& p) { return p.info.state == PerchState::Psyche ? self_of(p.id) : p.id; }

// The psyche perches of `known`'s home whose record cannot be read (torn, replaced, removed) while
// their wrapper runs, in id order, each as a psyche perch whose record tells nothing more: an
// agent whose wrapper runs is listed whatever became of its files.
std::vector<KnownPerch> unreadable_running_psyches(const std::vector<KnownPerch>& known) {
    std::set<std::string> readable;
    for (const KnownPerch& p : known) readable.insert(p.id);
    std::vector<KnownPerch> out;
    std::error_code ec;
    for (fs::directory_iterator it(vykery_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string id = it->path().filename().native();
        std::error_code dec;
        if (!id.ends_with(kSuffix) || readable.count(id) || !it->is_directory(dec)) continue;
        const std::string self = self_of(id);
        if (self == id || !validate_self_id(self) || !running_wrapper_pid(self)) continue;
        InfoJson info = InfoJson::make(id, "listen", 0, "-", PerchState::Psyche, std::nullopt, std::nullopt);
        info.started = std::string(kUnknown);  // not when the record was made, which is lost
        out.push_back(KnownPerch{id, std::move(info), is_perch_online(id)});
    }
    std::sort(out.begin(), out.end(), [](const KnownPerch& a, const KnownPerch& b) { return a.id < b.id; });
    return out;
}

// `perches` with `more` merged in, by id, when `more` holds anything.
std::vector<KnownPerch> merged_by_id(std::vector<KnownPerch> perches, std::vector<KnownPerch> more) {
    if (more.empty()) return perches;
    for (KnownPerch& p : more) perches.push_back(std::move(p));
    std::stable_sort(perches.begin(), perches.end(), [](const KnownPerch& a, const KnownPerch& b) { return a.id < b.id; });
    return perches;
}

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
    auto torn = unreadable_running_psyches(perches);
    std::vector<KnownPerch> out;
    for (KnownPerch& p : merged_by_id(std::move(perches), std::move(torn))) {
        const bool self = p.info.state == PerchState::Live;
        const bool unattended_psyche = p.info.state == PerchState::Psyche && p.id.ends_with(kSuffix) &&
                                       !selves.count(agent_of(p)) && running_wrapper_pid(agent_of(p));
        if (self || unattended_psyche) out.push_back(std::move(p));
    }
    return out;
}

bool live_agent_shown(const KnownPerch& p, ListMode mode) {
    if (p.online ? shows_online(mode) : shows_offline(mode)) return true;
    // A Self whose poll died while its host and psyche go on is a live agent all the same.
    return shows_online(mode) && running_wrapper_pid(agent_of(p));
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
    auto known = known_perches();
    auto torn = unreadable_running_psyches(known);
    for (const KnownPerch& p : merged_by_id(std::move(known), std::move(torn))) {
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
