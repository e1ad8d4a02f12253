/*
 * Turns TrackedError values into display and debug text, checks ids, maps failed git runs onto
 * store errors and builds the branch and scope-folder names. map_git_error shares one process-wide
 * flag, so however many spawn failures it maps, the git-unavailable warning is printed at most
 * once.
 */
#include "tracked/error.h"

#include <atomic>

#include <fmt/format.h>

#include "sys/output.h"
#include "sys/quote.h"
#include "sys/text.h"
#include "sys/utf8.h"

namespace vyk {
namespace {

// Set by the first SpawnFailed mapping and never cleared; atomic so that threads mapping at the
// same time still print only one warning.
std::atomic<bool> g_git_unavailable_warned{false};

}  // namespace

std::string TrackedError::text() const {
    switch (kind) {
    case Kind::GitUnavailable: return "git unavailable \xE2\x80\x94 tracked-dir not versioned";
    case Kind::GitFailed: return "git failed: " + detail;
    case Kind::Io: return "io error: " + detail;
    case Kind::InvalidId: return "invalid id: " + quote_debug(detail) + " (must match [A-Za-z0-9_-]+)";
    case Kind::WorktreeFailed: return "worktree add failed: " + detail;
    case Kind::InvalidTrigger:
        return "invalid trigger: " + quote_debug(detail) + " (must be one of boot|pulse|commune|signoff)";
    }
    // Reached only for a kind value outside the enum; gives an empty string.
    return {};
}

std::string TrackedError::debug() const {
    switch (kind) {
    case Kind::GitUnavailable: return "GitUnavailable";
    case Kind::GitFailed: return "GitFailed(" + quote_debug(detail) + ")";
    case Kind::Io: return "Io(" + quote_debug(detail) + ")";
    case Kind::InvalidId: return "InvalidId(" + quote_debug(detail) + ")";
    case Kind::WorktreeFailed: return "WorktreeFailed(" + quote_debug(detail) + ")";
    case Kind::InvalidTrigger: return "InvalidTrigger(" + quote_debug(detail) + ")";
    }
    return {};
}

bool validate_id_chars(std::string_view id) {
    if (id.empty()) return false;
    for (const char c : id) {
        // Plain ASCII range tests, so every byte of a multi-byte UTF-8 character fails. For
        // example, "a_1-B" passes and "../etc" fails at the first '.'.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

TrackedError map_git_error(const GitError& e) {
    switch (e.kind) {
    case GitError::Kind::SpawnFailed:
        // exchange returns the old value, so only the call that turns false into true writes.
        // Relaxed order is enough because the flag guards no other data.
        if (!g_git_unavailable_warned.exchange(true, std::memory_order_relaxed))
            write_stderr("WARNING: git unavailable \xE2\x80\x94 tracked-dir not versioned (commune/signoff still functional)\n");
        return TrackedError::git_unavailable();
    case GitError::Kind::TimedOut: return TrackedError::git_failed("git timed out");
    case GitError::Kind::NonZeroExit: return TrackedError::git_failed(one_line(e.detail));
    case GitError::Kind::Io: return TrackedError::io(e.detail);
    }
    return TrackedError::io(e.detail);
}

// Any kind other than Agent, which today is only Project, gives "projects".
std::string scope_dir_name(WorktreeKind kind) { return kind == WorktreeKind::Agent ? "agents" : "projects"; }

// No check of `name` here; callers validate ids first. The prefixes are the ones
// reverse_map_branch maps back to a scope.
std::string agent_branch(std::string_view name) { return std::string("a-").append(name); }
std::string project_branch(std::string_view name) { return std::string("p-").append(name); }

}  // namespace vyk
