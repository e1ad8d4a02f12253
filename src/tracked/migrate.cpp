/*
 * Migrates agents from the flat layout into their worktrees. collect_ids finds the ids from the
 * root's file names. For each id, migrate_agent keeps the regular flat files, prepares the seed
 * and the agent's worktree, and moves the files in by rename, or else by copy and remove. It then
 * commits the moved files in one commit. Per-agent trouble becomes a stderr warning and that agent
 * is skipped. A thread-local flag, set and cleared by InProgress, makes a call reached again from
 * inside a migration on the same thread return 0.
 */
#include "tracked/migrate.h"

#include <array>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "perch/paths.h"
#include "sys/output.h"
#include "sys/text.h"
#include "sys/utf8.h"
#include "tracked/commit.h"
#include "tracked/worktree.h"

namespace vyk {
namespace {

// Thread-local, so a migration on one thread never blocks a call on another thread.
thread_local bool migration_in_progress = false;

// Clears the re-entry flag however the call ends.
struct InProgress {
    // Copying is deleted so that exactly one guard object clears the flag, once, when it is
    // destroyed.
    InProgress() { migration_in_progress = true; }
    ~InProgress() { migration_in_progress = false; }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;
};

// `suffix` is the legacy name's ending in the root; `target` is the file's name in the worktree.
struct FlatKind {
    std::string_view suffix;
    std::string_view target;
};
// Table order is also the order the files are handled and staged in.
constexpr std::array<FlatKind, 3> FLAT_FILES{{{".log", "daemon.log"},
                                              {".md", "live_context.md"},
                                              {"-memformat.xml", "memformat.xml"}}};
// Suffixes are stripped trying the longest first, so "x-memformat.xml" is never read as "x-memformat".
constexpr std::array<std::string_view, 3> SUFFIX_ORDER{"-memformat.xml", ".log", ".md"};

std::string shown(const fs::path& p) { return printable(p.native()); }

void warn(const std::string& line) { write_stderr(line + "\n"); }

// Returns ids sorted and without repeats, so an agent with both "q.log" and "q.md" is handled once
// and agents migrate in name order. `open_error` reports only a failure to open `root`; a later
// iteration error ends the scan and keeps the ids found so far.
std::set<std::string> collect_ids(const fs::path& root, std::error_code& open_error) {
    std::set<std::string> ids;
    fs::directory_iterator it(root, open_error);
    if (open_error) return ids;
    std::error_code ec;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // symlink_status does not follow links. Links still name an id here, but migrate_agent
        // skips them with a warning.
        const auto type = it->symlink_status(ec).type();
        if (ec || (type != fs::file_type::regular && type != fs::file_type::symlink)) continue;
        const std::string name = it->path().filename().native();
        if (!is_valid_utf8(name)) continue;
        // The first matching suffix decides. Even when its stem is rejected the loop breaks, so
        // "seed.md" is simply skipped and "quarn.log" yields "quarn".
        for (const std::string_view suffix : SUFFIX_ORDER) {
            if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            const std::string stem = name.substr(0, name.size() - suffix.size());
            // The names of the store's own folders and the seed are never taken as agent ids.
            if (stem != "seed" && stem != "agents" && stem != "projects" && validate_id_chars(stem)) ids.insert(stem);
            break;
        }
    }
    return ids;
}

// Moves `from` to `to`, replacing it; true when the worktree file should be staged.
bool move_flat_file(const fs::path& from, const fs::path& to) {
    // rename replaces an existing target. When rename fails (for example across file systems), the
    // file is copied with overwrite and the source removed.
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return true;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    // Nothing is copied, so the file is not staged and the legacy file stays for a later run.
    if (ec) {
        warn(fmt::format("WARNING: cannot migrate {}: rename failed and copy failed ({})", shown(from), ec.message()));
        return false;
    }
    fs::remove(from, ec);
    // The worktree copy is complete, so it is still staged. The legacy file remains, though, and a
    // later sweep finds this id again.
    if (ec)
        warn(fmt::format("WARNING: copied {} to {} but could not remove legacy: {}", shown(from), shown(to), ec.message()));
    return true;
}

// Returns true only when the migration commit succeeded. A false result can still leave files
// moved on disk.
bool migrate_agent(const fs::path& root, const std::string& id, bool orphan_recovery) {
    std::vector<std::pair<fs::path, std::string_view>> kept;
    for (const FlatKind& kind : FLAT_FILES) {
        const fs::path flat = root / (id + std::string(kind.suffix));
        std::error_code ec;
        if (!fs::exists(flat, ec)) continue;
        const auto st = fs::symlink_status(flat, ec);
        if (ec) {
            warn(fmt::format("WARNING: cannot stat legacy file {}: {}", shown(flat), ec.message()));
        } else if (st.type() == fs::file_type::symlink) {
            warn(fmt::format("WARNING: skipping symlinked legacy file {}", shown(flat)));
        } else if (st.type() == fs::file_type::regular) {
            kept.emplace_back(flat, kind.target);
        } else {
            warn(fmt::format("WARNING: skipping non-regular legacy file {}", shown(flat)));
        }
    }
    // Nothing movable means no seed or worktree is created for this id.
    if (kept.empty()) return false;
    auto seed = prepare_seed();
    // A seed failure is carried into `worktree`, so both failures share one warning.
    auto worktree = seed ? prepare_worktree(*seed, WorktreeKind::Agent, id) : TrackedResult<fs::path>(fail(seed.error()));
    if (!worktree) {
        warn(fmt::format("WARNING: cannot create worktree for {}: {} (skipping migration for this agent)", id,
                         worktree.error().text()));
        return false;
    }
    std::vector<std::string> staged;
    for (const auto& [flat, target] : kept)
        if (move_flat_file(flat, *worktree / target)) staged.emplace_back(target);
    // Every move failed, so there is nothing to commit.
    if (staged.empty()) return false;
    const std::string subject =
        fmt::format("migrate: {} \xE2\x80\x94 import legacy flat layout{}", id, orphan_recovery ? " (orphan recovery)" : "");
    // Only the names that actually moved are staged. The setup bound applies because this is a
    // migration commit step.
    if (auto c = commit_in_worktree(*worktree, staged, subject, TrailerScope::Agent, GIT_SETUP_TIMEOUT); !c) {
        warn(fmt::format("WARNING: migration commit failed for {}: {} (files moved on disk but not committed)", id,
                         c.error().text()));
        return false;
    }
    return true;
}

}  // namespace

bool legacy_files_present(const fs::path& root, std::string_view id) {
    // An invalid id is refused before any path is built, so a value such as "../x" is never joined
    // to `root`.
    if (!validate_id_chars(id)) return false;
    std::error_code ec;
    for (const FlatKind& kind : FLAT_FILES)
        if (fs::exists(fs::symlink_status(root / (std::string(id) + std::string(kind.suffix)), ec))) return true;
    return false;
}

TrackedResult<uint64_t> migrate_legacy(bool orphan_recovery) {
    // A nested call on this thread finds the flag set and reports no work.
    if (migration_in_progress) return uint64_t{0};
    const InProgress guard;
    const fs::path root = tracked_root();
    std::error_code ec;
    // A missing root, or one that is not a directory, means nothing to migrate rather than an
    // error.
    if (!fs::is_directory(root, ec)) return uint64_t{0};
    const std::set<std::string> ids = collect_ids(root, ec);
    // `ec` here is the open error from collect_ids; it is the only failure migrate_legacy returns.
    if (ec) return fail(TrackedError::io(ec.message()));
    uint64_t count = 0;
    for (const std::string& id : ids)
        if (migrate_agent(root, id, orphan_recovery)) ++count;
    // The summary line appears only when at least one agent's commit succeeded.
    if (count > 0) write_stderr(fmt::format("migrated {} agents to forked layout\n", count));
    return count;
}

}  // namespace vyk
