#include "hooks/settings_sync.h"

#include <cstdio>
#include <filesystem>

#include "hooks/env_file.h"
#include "perch/paths.h"
#include "sys/atomic_file.h"
#include "sys/fatal.h"
#include "sys/fd.h"
#include "sys/json.h"

namespace vyk::plugin_session_start {
namespace {

void say(const char* line) { std::fprintf(stderr, "[vyk] settings.json sync: %s\n", line); }

bool holds_text(const Json& object, const char* key, std::string_view value) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace

std::optional<std::string> parse_vyk_from_env_file(std::string_view text) {
    constexpr std::string_view prefix = "export VYK=\"";
    std::optional<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, prefix.size()) == prefix)
            if (auto value = unquote_env_value(line.substr(prefix.size()))) found = std::move(value);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return found;
}

std::optional<Json> compute_settings_update(const Json& current, std::string_view vyk, std::string_view live) {
    if (!current.is_object()) return std::nullopt;
    const auto env = current.find("env");
    const bool env_is_object = env != current.end() && env->is_object();
    if (env_is_object && holds_text(*env, "VYK", vyk) && holds_text(*env, "LIVE", live)) return std::nullopt;
    // Assigning a present key keeps its place in an ordered object; a new key goes at the end.
    Json next_env = env_is_object ? *env : Json::object();
    next_env["VYK"] = std::string(vyk);
    next_env["LIVE"] = std::string(live);
    Json out = current;
    out["env"] = std::move(next_env);
    return out;
}

void sync_settings_json() {
    const auto env_text = read_env_file();
    if (!env_text) return;
    const auto vyk = parse_vyk_from_env_file(*env_text);
    if (!vyk) return;
    std::string live = *vyk;
    live += " live";
    std::filesystem::path settings;
    if (!run_guarded([&] { settings = claude_config_dir() / "settings.json"; })) return say("no home dir");
    const auto text = read_utf8_file(settings, {.limit = 4u << 20, .follow_links = true});  // the host's file
    if (!text) return say("file missing, skipping");
    // Strict: a duplicate key counts as malformed, since rewriting would silently drop one.
    const auto current = parse_json_strict(*text);
    if (!current || !current->is_object()) return say("malformed JSON, skipping");
    const auto next = compute_settings_update(*current, *vyk, live);
    if (!next) return;
    // The host ignores a settings file it cannot read whole, our plugin's enablement included: it is
    // replaced through a sibling and a rename, never written over in place.
    if (auto s = atomic_write_string_keep_mode(settings, dump_pretty(*next, 2)); !s) {
        std::fprintf(stderr, "[vyk] settings.json sync: write failed: %s\n", s.error().c_str());
        return;
    }
    std::fprintf(stderr, "[vyk] synced settings.json env: VYK=%s LIVE=%s\n", vyk->c_str(), live.c_str());
}

}  // namespace vyk::plugin_session_start
