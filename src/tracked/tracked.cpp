/*
 * Entry points of the tracked store: ensuring the seed repository, ensuring an agent's or
 * project's worktree, and committing an agent's files. Each worktree call validates the id,
 * ensures the seed (which runs the legacy migration), then ensures the worktree. A commit
 * therefore walks that whole chain before git is asked to commit.
 */
#include "tracked/tracked.h"

#include "perch/paths.h"
#include "tracked/commit.h"
#include "tracked/migrate.h"
#include "tracked/worktree.h"

namespace vyk {
namespace fs = std::filesystem;

TrackedResult<fs::path> ensure_seed() {
    // Checked before prepare_seed, which may create HEAD. Checked afterwards, a new seed would
    // look existing and the flat files would only be swept, not imported.
    const bool existed = [] {
        std::error_code ec;
        return fs::exists(seed_path() / "HEAD", ec);
    }();
    auto seed = prepare_seed();
    if (!seed) return seed;
    // A seed found in place is swept for flat files written since; a new one imports them.
    (void)migrate_legacy(existed);
    return seed;
}

TrackedResult<fs::path> ensure_worktree(WorktreeKind kind, std::string_view id) {
    // Rejecting the id first means an invalid id never creates or migrates the seed.
    if (!validate_id_chars(id)) return fail(TrackedError::invalid_id(std::string(id)));
    auto seed = ensure_seed();
    if (!seed) return fail(seed.error());
    return prepare_worktree(*seed, kind, id);
}

TrackedResult<fs::path> ensure_agent_worktree(std::string_view id) { return ensure_worktree(WorktreeKind::Agent, id); }

TrackedResult<fs::path> ensure_project_worktree(std::string_view name) {
    return ensure_worktree(WorktreeKind::Project, name);
}

TrackedResult<void> commit_agent_payload_with_timeout(std::string_view agent_id, const std::vector<std::string>& files,
                                                      std::string_view subject, std::chrono::milliseconds timeout) {
    auto worktree = ensure_agent_worktree(agent_id);
    if (!worktree) return fail(worktree.error());
    return commit_in_worktree(*worktree, files, subject, TrailerScope::Agent, timeout);
}

TrackedResult<void> commit_agent_payload(std::string_view agent_id, const std::vector<std::string>& files,
                                         std::string_view subject) {
    // Each git step of the commit is bounded by GIT_QUERY_TIMEOUT.
    return commit_agent_payload_with_timeout(agent_id, files, subject, GIT_QUERY_TIMEOUT);
}

}  // namespace vyk
