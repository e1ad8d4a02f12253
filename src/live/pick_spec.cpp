/*
 * Builds the JSON spec a caller puts to the user when an agent is to be launched, and reads but
 * never writes. `build_spec` either resolves a typed name or takes the history path. The history
 * path reads the current directory's agent-id list, drops invalid ids, and splits the rest by
 * whether their perch is online. It sorts each group, then picks "prompt-new" (nothing at all),
 * "all-live" (no offline agent), "auto" (exactly one offline) or "pick". The question-shaped specs
 * share the `option` and `question` helpers, offer at most three options while the body lists
 * every entry, and compare directories only in the form `comparison_dir` gives.
 */
#include "live/pick_spec.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "perch/agent_ids.h"
#include "perch/id_validate.h"
#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/record.h"
#include "sys/json.h"
#include "sys/time.h"
#include "sys/utf8.h"

namespace vyk::pick_spec {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "Agent";
constexpr std::string_view kPromptNewQuestion = "No agents in this repo's history yet. Pick a starter or type your own.";
// Used through `fmt::runtime`, so "{{1,64}}" comes out as the literal "{1,64}", and the single
// "{}" takes the joined starter lines.
constexpr std::string_view kPromptNewBody =
    "No agents in this repo's history yet. Pick a starter or type your own short single-word ID.\n\n"
    "Full starter pool:\n{}\n\n(Or type any other ID \xE2\x80\x94 must match [A-Za-z0-9_-]{{1,64}}.)";
constexpr std::string_view kAllLiveQuestion =
    "All known agents in this repo are currently live. Fork one or type a fresh name in Other.";
constexpr std::string_view kPickQuestion = "Which agent to launch?";
constexpr std::string_view kPickBody = "All known agents in this repo:\n{}\n\n(Or type a different name as 'Other'.)";
// One body line per entry: the label or id, then its description or age.
constexpr std::string_view kLine = "- {} \xE2\x80\x94 {}";
// Sanitized prefixes hold only ASCII, so this cuts at 52 characters: a 60-character folder name
// keeps its first 52.
constexpr size_t kPrefixMax = 52;
// Only the first three entries become selectable options; the body text still lists all of them.
constexpr size_t kOptionsMax = 3;

Json option(std::string_view label, std::string_view description) {
    Json o = Json::object();
    o["label"] = std::string(label);
    o["description"] = std::string(description);
    return o;
}

// Every question spec carries kind, the fixed header, the question text and its options;
// "prompt-new" and "pick" add a "body_addendum" afterwards.
Json question(std::string_view kind, std::string_view text, Json options) {
    Json j = Json::object();
    j["kind"] = std::string(kind);
    j["header"] = std::string(kHeader);
    j["question"] = std::string(text);
    j["options"] = std::move(options);
    return j;
}

// Joins with no trailing newline; an empty vector gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// Most recently active first; equal times by id, ascending in byte order.
void sort_history(std::vector<HistoryEntry>& list) {
    // Ties on time fall back to the id, so the order never depends on the input order; unknown
    // times (0) sort after every positive time.
    std::sort(list.begin(), list.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
        if (a.last_active != b.last_active) return a.last_active > b.last_active;
        return a.id < b.id;
    });
}

// The last non-empty component: a recorded "/x/other-repo/" names "other-repo".
std::optional<std::string> last_component(const fs::path& p) {
    // The loop keeps a lone "/", whose filename is empty and so gives nothing; "a/b//" is trimmed
    // to "a/b" and gives "b".
    std::string_view text = p.native();
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    std::string name = fs::path(text).filename().native();
    // Names that are not UTF-8 are refused, because they would go into JSON strings and the body
    // text.
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace

// Only the first three (bug-handler, executor, planner) become options in "prompt-new"; all ten
// appear in its body.
const std::array<Starter, 10> STARTER_POOL{{
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
}};

// When canonicalizing fails (a missing folder, no permission), the path is compared as given, so a
// vanished recorded folder matches only by its exact text.
fs::path comparison_dir(const fs::path& dir) {
    std::error_code ec;
    fs::path canonical = fs::canonical(dir, ec);
    return ec ? dir : canonical;
}

// An unknown current directory becomes the empty path, which fails to canonicalize and stays
// empty.
fs::path current_comparison_dir() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return comparison_dir(ec ? fs::path() : cwd);
}

Json build_spec(const std::optional<std::string>& name) {
    // Either answer is about this user's perches: a home that cannot be reached or used stops it
    // with its line, even when the project has no history and nothing else would look there.
    (void)vykery_dir();
    // An empty name is still a name here: it goes to `resolve_spec` and gets the error form.
    return name ? resolve_spec(*name) : history_spec();
}

Json history_spec() {
    const LiveAgentIds list = agent_ids::read();
    const int64_t now = now_epoch_secs();
    const fs::path cwd = current_comparison_dir();
    std::vector<HistoryEntry> live, offline;
    for (const AgentEntry& e : list.ids) {
        // The list comes with the project, a cloned one too: an id that is none never reaches a
        // path or the model.
        if (!validate_id(e.id)) continue;
        // The recorded time is converted to epoch seconds for sorting and for the relative ages.
        HistoryEntry h{e.id, agent_ids::iso_to_epoch(e.last_active)};
        (is_perch_online(e.id) ? live : offline).push_back(std::move(h));
    }
    sort_history(live);
    sort_history(offline);
    // The choice goes by offline agents first: with two live and one offline agent the result is
    // "auto" for the offline one, and the live ones are not mentioned.
    if (live.empty() && offline.empty()) return prompt_new_spec();
    if (offline.empty()) return all_live_spec(live, now, cwd);
    if (offline.size() == 1) return auto_spec(offline.front().id);
    // Two or more offline agents: only they are listed; live ones are left out of the pick.
    return pick_list_spec(offline, now);
}

Json prompt_new_spec() {
    // With a folder named "My Repo!", the prefix is "MyRepo" and the labels read
    // "MyRepo-bug-handler" and so on; with no prefix, the bare starter names are used.
    const auto prefix = repo_prefix();
    Json options = Json::array();
    std::vector<std::string> lines;
    for (size_t i = 0; i < STARTER_POOL.size(); ++i) {
        const Starter& s = STARTER_POOL[i];
        const std::string label = starter_label(prefix, s.name);
        if (i < kOptionsMax) options.push_back(option(label, s.description));
        lines.push_back(fmt::format(fmt::runtime(kLine), label, s.description));
    }
    Json j = question("prompt-new", kPromptNewQuestion, std::move(options));
    j["body_addendum"] = fmt::format(fmt::runtime(kPromptNewBody), join_lines(lines));
    return j;
}

Json all_live_spec(const std::vector<HistoryEntry>& live, int64_t now, const fs::path& cwd) {
    Json options = Json::array();
    // Only the three most recently active live agents are offered, and no body lists the rest.
    for (size_t i = 0; i < live.size() && i < kOptionsMax; ++i) {
        const HistoryEntry& e = live[i];
        // A missing or directory-less record counts as "this repo" (see `agent_in_this_repo`).
        const char* where = agent_in_this_repo(e.id, cwd) ? "this repo" : "other repo";
        options.push_back(option(fmt::format("Fork {}", e.id),
                                 fmt::format("live ({}, {})", relative_time(e.last_active, now), where)));
    }
    return question("all-live", kAllLiveQuestion, std::move(options));
}

// No header or options: the caller launches this id without asking.
Json auto_spec(std::string_view id) {
    Json j = Json::object();
    j["kind"] = "auto";
    j["id"] = std::string(id);
    return j;
}

Json pick_list_spec(const std::vector<HistoryEntry>& offline, int64_t now) {
    Json options = Json::array();
    std::vector<std::string> lines;
    for (size_t i = 0; i < offline.size(); ++i) {
        const std::string age = relative_time(offline[i].last_active, now);
        if (i < kOptionsMax) options.push_back(option(offline[i].id, age));
        lines.push_back(fmt::format(fmt::runtime(kLine), offline[i].id, age));
    }
    Json j = question("pick", kPickQuestion, std::move(options));
    j["body_addendum"] = fmt::format(fmt::runtime(kPickBody), join_lines(lines));
    return j;
}

Json resolve_spec(std::string_view name) {
    Json j = Json::object();
    j["kind"] = "resolve";
    j["name"] = std::string(name);
    // The error form keeps the same keys as the success form, with everything false or empty, so a
    // reader sees one shape either way.
    if (auto v = validate_id(name); !v) {
        j["error"] = "invalid id: " + v.error().display();
        j["in_this_repo_history"] = false;
        j["live"] = false;
        j["other_repos"] = Json::array();
        return j;
    }
    const LiveAgentIds list = agent_ids::read();
    const bool in_history =
        std::any_of(list.ids.begin(), list.ids.end(), [&](const AgentEntry& e) { return e.id == name; });
    bool live = false;
    std::vector<std::string> other_repos;
    // Adds a repo only the first time it is seen, keeping the order of first sight.
    auto add_other = [&](const std::string& repo) {
        if (std::find(other_repos.begin(), other_repos.end(), repo) == other_repos.end()) other_repos.push_back(repo);
    };
    const fs::path cwd = current_comparison_dir();
    auto perches = enumerate_perches();
    // Listing order is the file system's; sorted, the answer does not change from one run to the next.
    std::sort(perches.begin(), perches.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [dir_name, info] : perches) {
        // A perch is matched by the agent id in its record, not by its folder name; worker perches
        // never count.
        if (is_worker_perch(dir_name) || info.vyk_id != name) continue;
        const bool online = is_perch_online(dir_name);
        // Live when any matching perch is online, in any repository.
        live = live || online;
        if (info.cwd) {
            // A perch recorded in another folder adds that folder's last component; one whose
            // component cannot be taken adds nothing.
            if (comparison_dir(fs::path(*info.cwd)) != cwd)
                if (auto repo = last_component(fs::path(*info.cwd))) add_other(*repo);
        } else if (!in_history) {
            // A perch with no recorded folder shows as "<unknown>" only when the name is absent
            // from this repo's history.
            add_other("<unknown>");
        }
    }
    j["in_this_repo_history"] = in_history;
    j["live"] = live;
    j["other_repos"] = other_repos;
    return j;
}

std::optional<std::string> repo_prefix() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    const auto name = last_component(cwd);
    if (!name) return std::nullopt;
    return sanitize_repo_prefix(*name);
}

std::optional<std::string> sanitize_repo_prefix(std::string_view name) {
    std::string out;
    for (char c : name) {
        // Explicit ASCII ranges make the check locale-free; every byte of a multibyte UTF-8
        // character is dropped, so "café-app" becomes "caf-app".
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (keep) out += c;
    }
    // A name with nothing kept gives no prefix, so a label never starts with a bare "-".
    if (out.empty()) return std::nullopt;
    if (out.size() > kPrefixMax) out.resize(kPrefixMax);
    return out;
}

std::string starter_label(const std::optional<std::string>& prefix, std::string_view name) {
    if (!prefix) return std::string(name);
    return fmt::format("{}-{}", *prefix, name);
}

bool agent_in_this_repo(std::string_view id, const fs::path& cwd) {
    auto info = read_info_file(info_file(id));
    // A missing record, or one without a folder, returns true before any comparison.
    if (!info || !info->cwd) return true;
    return comparison_dir(fs::path(*info->cwd)) == cwd;
}

}  // namespace vyk::pick_spec
