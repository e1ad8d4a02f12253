// Handlers of the live-context subcommands: `live context-save`, `live amend-signoff`,
// `live psyche-download` and `live suppress-drift`.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/id_validate.h"
#include "common/types.h"
#include "common/vykery.h"
#include "live/context.h"
#include "live/download.h"
#include "live/drift.h"
#include "vyk/handlers.h"
#include "vyk/whoami.h"

namespace vyk {

namespace fs = std::filesystem;

namespace {

// Writes the message with an explicit length, since a string_view need not end in a null, and
// returns 1 so each handler can pass it straight back as its exit status.
int print_failure(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    return 1;
}

// Puts one space between words and none at the ends, so {"fixed", "the", "bug"} gives "fixed the
// bug" and an empty list gives "", which the save and the amendment refuse as an empty body.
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

// An explicit id only has to pass validate_id; without one, the session's perch is used, and only
// when its info file reads back with state Live.
int handle(const live_cmd::PsycheDownload& c) {
    std::string id;
    if (c.self_id) {
        if (auto v = validate_id(*c.self_id); !v) return print_failure(v.error().token());
        id = *c.self_id;
    } else {
        // This session's perch, found as `whoami` finds it, and only when it is a live agent.
        const auto found = find_session_perch();
        std::optional<InfoJson> perch;
        // The id is checked before it is used to build an info-file path.
        if (found && validate_id(*found)) {
            auto info = read_info_file(info_file(*found));
            if (info) perch = std::move(*info);
        }
        if (!perch || perch->state != PerchState::Live) return print_failure("NO_PERCH: no live agent for this session");
        id = *found;
    }
    const auto payload = download_payload(id);
    if (!payload) return print_failure(std::string(NO_CONTEXT_PREFIX) + id + " (no stored context)");
    std::fwrite(payload->data(), 1, payload->size(), stdout);
    // A failed flush of stdout turns a written payload into exit status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int handle(const live_cmd::SuppressDrift& c) {
    if (auto r = suppress_drift_result(c.self_id, c.project); !r) return print_failure(r.error());
    return 0;
}

}  // namespace vyk
