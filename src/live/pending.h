#pragma once
// Commune and signoff drop files left in a project's ".claude" folder for a live agent, folded
// into the agent's "live_context.md" and into the download text under construction.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace vyk {

struct PendingKind {
    std::string_view kind;   // "<id>-<kind>.md" names the drop file
    std::string_view title;  // the section heading's title
};

// Processing order: commune first, signoff second.
inline constexpr std::array<PendingKind, 2> PENDING_KINDS{{
    {"commune", "Pending Commune"},
    {"signoff", "Pending Signoff"},
}};

// "`project_dir`/.claude/<id>-<kind>.md", the drop file of `kind` for agent `id`.
std::filesystem::path drop_file_path(const std::filesystem::path& project_dir, std::string_view id,
                                     const PendingKind& kind);

// Ensures the agent's worktree, then folds each drop file of `id` in `project_dir`/.claude into
// the agent's context file (appended) and into `out`, and deletes it; a drop file whose section
// cannot be stored stays for a retry, with a warning line. Returns whether at least one section
// was added. Refuses (false, nothing touched) an id failing `validate_id`.
bool append_pending_sections(std::string& out, const std::filesystem::path& project_dir, std::string_view id);

// The fold alone, for a caller that has validated `id` and ensured its worktree already.
bool fold_pending_sections(std::string& out, const std::filesystem::path& project_dir, std::string_view id);

// Writes "\x1b[31m⚠ <message>\x1b[0m\n" to standard error.
void print_warning_line(std::string_view message);

}  // namespace vyk
