#pragma once
// An agent's saved context, "live_context.md" in its worktree: the head front matter (the stamp of
// the last save), the body, amendment and pending sections, and perhaps a trailing pulse log.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/result.h"
#include "tracked/error.h"
#include "tracked/stamp.h"

namespace vyk {

// Returns the agent's "live_context.md" path for `id`; creates nothing, validates nothing.
std::filesystem::path ctx_md_path(std::string_view id);

// Returns the stamp of the head front matter of the file at `path`, none when the file is missing,
// unreadable, not UTF-8, or its head block is not well-formed front matter.
std::optional<Stamp> parse_yaml_frontmatter(const std::filesystem::path& path);
// The same for a text already read.
std::optional<Stamp> parse_yaml_frontmatter_text(std::string_view text);

// Returns `raw` unquoted when it is wrapped in double quotes ("\\" gives "\", "\"" gives a double
// quote, taken from the left); otherwise `raw` unchanged.
std::string unescape_frontmatter_value(std::string_view raw);

// Returns the text after a fenced head block of at most 10 lines, or `text` itself when there is
// none. A view into `text`.
std::string_view strip_frontmatter(std::string_view text);

// Returns `text` cut before its first line beginning "## Pulse Log (gen", trailing white space
// removed and one "\n" added; `text` unchanged when there is no such line.
std::string strip_pulse_log(std::string_view text);

// Opens the missing-context messages of the amendment and the psyche download.
inline constexpr std::string_view NO_CONTEXT_PREFIX = "NO-CONTEXT:";

struct ContextSaveOutcome {
    bool saved = false;
};

// Replaces the agent's context with the stamp of the working directory as front matter and the
// trimmed `body`, then commits it (with "memformat.xml" when present). A failing store costs the
// one-time warning only. Errors: "empty context body", "INVALID_ID:<id>" (the Self id rule),
// "failed to create worktree dir: ...", "failed to write context file: ...".
Result<ContextSaveOutcome> context_save_result(std::string_view id, std::string_view body);

// Prints "WARNING: tracked commit failed for <id>: <err> (payload still on disk; further
// failures silenced)" on the first call in the process; later calls print nothing.
void warn_tracked_commit_failed(std::string_view id, const TrackedError& err);

struct AmendSignoffOutcome {
    bool amended = false;
};

// Appends a dated "## Post-Signoff Amendment" section with its own front matter and the trimmed
// `message` to the agent's context, moves its commune cursor and commits the file. Errors: "empty
// amendment body", "INVALID_ID:<id>" (the Self id rule), "failed to create worktree dir: ...", "NO-CONTEXT:<id>
// (nothing to amend — no stored context)", "failed to read context file: ...", "failed to write
// amended context: ...".
Result<AmendSignoffOutcome> amend_signoff_result(std::string_view id, std::string_view message);

}  // namespace vyk
