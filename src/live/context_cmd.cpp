// Handlers of the live-context subcommands: `live context-save`, `live amend-signoff`,
// `live psyche-download` and `live suppress-drift`.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/id_validate.h"
#include "common/types.h"
#include "common/vykery.h"
#include "live/context.h"
#include "live/download.h"
#include "live/drift.h"
#include "vyk/handlers.h"

namespace vyk {

namespace fs = std::filesystem;

namespace {

int print_failure(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    return 1;
}

// The self perches on this machine (ready, readable record, not a psyche, Spine or Touch).
std::vector<InfoJson> self_perches() {
    std::vector<InfoJson> out;
    std::error_code ec;
    for (fs::directory_iterator it(vykery_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_directory(e2) || !fs::exists(it->path() / "ready", e2)) continue;
        auto info = read_info_file(it->path() / "info.json");
        if (!info) continue;
        if (info->state == PerchState::Psyche || info->state == PerchState::Spine || info->state == PerchState::Touch)
            continue;
        out.push_back(std::move(*info));
    }
    return out;
}

// This session's perch, as whoami finds it: the self perch bound to VYK_SESSION_ID, else the
// first whose recorded parent is this process's host session. Read only: nothing is rewritten.
std::optional<InfoJson> this_sessions_perch() {
    const auto perches = self_perches();
    if (const auto sid = env_nonempty("VYK_SESSION_ID"))
        for (const auto& p : perches)
            if (p.session_id == *sid) return p;
    const auto host = get_parent_pid();
    if (!host) return std::nullopt;
    for (const auto& p : perches)
        if (p.parent_pid && *p.parent_pid == *host) return p;
    return std::nullopt;
}

std::string join_words(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) {
        if (!s.empty()) s += ' ';
        s += w;
    }
    return s;
}

}  // namespace

int handle(const live_cmd::ContextSave& c) {
    if (auto r = context_save_result(c.self_id, join_words(c.summary)); !r) return print_failure(r.error());
    return 0;
}

int handle(const live_cmd::AmendSignoff& c) {
    if (auto r = amend_signoff_result(c.self_id, join_words(c.message)); !r) return print_failure(r.error());
    return 0;
}

int handle(const live_cmd::PsycheDownload& c) {
    std::string id;
    if (c.self_id) {
        if (auto v = validate_id(*c.self_id); !v) return print_failure(v.error().token());
        id = *c.self_id;
    } else {
        const auto perch = this_sessions_perch();
        if (!perch || perch->state != PerchState::Live) return print_failure("NO_PERCH: no live agent for this session");
        if (auto v = validate_id(perch->vyk_id); !v) return print_failure(v.error().token());
        id = perch->vyk_id;
    }
    const auto payload = download_payload(id);
    if (!payload) return print_failure(std::string(NO_CONTEXT_PREFIX) + id + " (no stored context)");
    std::fwrite(payload->data(), 1, payload->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int handle(const live_cmd::SuppressDrift& c) {
    if (auto r = suppress_drift_result(c.self_id, c.project); !r) return print_failure(r.error());
    return 0;
}

}  // namespace vyk
