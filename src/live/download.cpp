#include "live/download.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "live/context.h"
#include "live/drift.h"
#include "live/pending.h"
#include "perch/id_validate.h"
#include "perch/paths.h"
#include "sys/fd.h"
#include "tracked/migrate.h"
#include "tracked/stamp.h"
#include "tracked/tracked.h"

namespace vyk {

namespace {

std::optional<std::filesystem::path> current_dir() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return p;
}

bool entry_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Whether agent `id` may have context to give, from the files alone: creates nothing, runs no git.
bool context_may_exist(std::string_view id) {
    if (const auto cwd = current_dir())
        for (const auto& pk : PENDING_KINDS)
            if (entry_exists(drop_file_path(*cwd, id, pk))) return true;
    const auto root = tracked_root_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) return false;
    const auto dir = agent_worktree_path(id);
    return entry_exists(dir / "memformat.xml") || entry_exists(dir / "live_context.md") || legacy_files_present(root, id);
}

std::optional<std::string> payload(std::string_view id, StampWarning warning) {
    // The id becomes a path component and names drop files that get deleted.
    if (!validate_id(id)) return std::nullopt;
    // Before reading: ensuring the worktree runs the legacy migration, which may be what puts
    // the agent's files in place.
    (void)ensure_agent_worktree(id);
    const auto dir = agent_worktree_path(id);
    std::string out;
    bool content = false;

    // The context files are the user's to edit: either may be a link to one kept elsewhere.
    if (auto mem = read_utf8_file(dir / "memformat.xml", {.follow_links = true})) {
        out += "<memformat>\n" + *mem + "</memformat>\n\n";
        content = true;
    }

    const auto ctx_path = dir / "live_context.md";
    std::optional<Stamp> stored = parse_yaml_frontmatter(ctx_path);
    if (stored) out += "<psyche-stamp" + event_attrs(*stored) + "/>\n";

    const Stamp current = stamp(warning);
    uint64_t since = 0;
    if (stored && stored->head_sha) since = commits_since(*stored->head_sha).value_or(0);
    const uint64_t unpulled = commits_unpulled().value_or(0);
    out += fmt::format("<current{} commits_since=\"{}\" commits_unpulled=\"{}\"/>\n", event_attrs(current), since,
                       unpulled);

    if (drift_directive_due(id, stored, current)) out += DRIFT_DIRECTIVE;

    if (auto body = read_utf8_file(ctx_path, {.follow_links = true})) {
        out += strip_frontmatter(*body);
        content = true;
    }

    if (const auto cwd = current_dir())
        if (fold_pending_sections(out, *cwd, id)) content = true;

    if (!content) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> download_payload(std::string_view id) { return payload(id, StampWarning::once); }

std::optional<std::string> download_payload_for_injection(std::string_view id) {
    if (!validate_id(id) || !context_may_exist(id)) return std::nullopt;
    auto p = payload(id, StampWarning::none);
    if (!p) return std::nullopt;
    return strip_pulse_log(*p);
}

}  // namespace vyk
