/*
 * Reads and writes an agent's live_context.md, a text body under a fenced head block of at most
 * ten "key: value" lines that carries the stamp. The parsers look for that block only at the very
 * start of the text and return nothing when any line is malformed, so callers can fall back to the
 * whole text. context_save_result replaces the file with a fresh stamp and body, and
 * amend_signoff_result appends a stamped section to a file that already exists. Both write into
 * the directory that agent_dir_for_write gives, then try a tracked commit whose failure only
 * prints a warning, once per process.
 */
#include "live/context.h"

#include <atomic>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "perch/id_validate.h"
#include "perch/paths.h"
#include "sys/atomic_file.h"
#include "sys/dirs.h"
#include "sys/fd.h"
#include "sys/text.h"
#include "sys/time.h"
#include "tracked/commit.h"
#include "tracked/tracked.h"
#include "tracked/error.h"

namespace vyk {

namespace {

constexpr std::string_view kOpenFence = "---\n";
constexpr std::string_view kCloseFence = "\n---\n";
// This counts the lines between the fences: a block of ten lines (nine line feeds) is accepted,
// and one of eleven is no head block.
constexpr size_t kMaxBlockLines = 10;

// The head block between the fences, and where the text after the closing fence begins.
struct HeadBlock {
    std::string_view block;
    size_t rest = 0;
};

std::optional<HeadBlock> find_head_block(std::string_view text) {
    if (!text.starts_with(kOpenFence)) return std::nullopt;
    // The search starts past the opening fence, so that fence's own line feed cannot close the
    // block. An empty block therefore needs a blank line, as in "---\n\n---\n", while "---\n---\n"
    // finds its close only further down, if at all.
    const size_t close = text.find(kCloseFence, kOpenFence.size());
    if (close == std::string_view::npos) return std::nullopt;
    // Example: for "---\na: b\n---\nbody", close is 8, so block is "a: b" and rest is 13, where
    // "body" begins.
    HeadBlock h{text.substr(kOpenFence.size(), close - kOpenFence.size()), close + kCloseFence.size()};
    size_t pieces = 1;
    for (char c : h.block) pieces += c == '\n';
    if (pieces > kMaxBlockLines) return std::nullopt;
    return h;
}

bool is_key(std::string_view k) {
    if (k.empty()) return false;
    for (char c : k)
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    return true;
}

}  // namespace

std::filesystem::path ctx_md_path(std::string_view id) { return agent_worktree_path(id) / "live_context.md"; }

std::optional<Stamp> parse_yaml_frontmatter(const std::filesystem::path& path) {
    auto text = read_utf8_file(path, {.follow_links = true});  // a context file, the user's to edit
    if (!text) return std::nullopt;
    return parse_yaml_frontmatter_text(*text);
}

std::optional<Stamp> parse_yaml_frontmatter_text(std::string_view text) {
    const auto head = find_head_block(text);
    if (!head) return std::nullopt;
    std::optional<std::string> machine, project;
    Stamp s;
    std::string_view block = head->block;
    // Empty lines are skipped. Any other line must be "key: value" with a key of lowercase letters
    // and underscores, and a single bad line voids the whole block. Unknown keys are read and
    // dropped, and a repeated key keeps its last value.
    for (;;) {
        const size_t nl = block.find('\n');
        const std::string_view line = block.substr(0, nl);
        if (!line.empty()) {
            const size_t sep = line.find(": ");
            if (sep == std::string_view::npos) return std::nullopt;
            const std::string_view key = line.substr(0, sep);
            if (!is_key(key)) return std::nullopt;
            std::string value = unescape_frontmatter_value(line.substr(sep + 2));
            if (key == "machine") machine = std::move(value);
            else if (key == "project") project = std::move(value);
            else if (key == "branch") s.branch = std::move(value);
            else if (key == "head_sha") s.head_sha = std::move(value);
            else if (key == "head_subject") s.head_subject = std::move(value);
        }
        if (nl == std::string_view::npos) break;
        block.remove_prefix(nl + 1);
    }
    // Only machine and project are required. When branch, head_sha or head_subject is absent, it
    // keeps the value of a default-constructed Stamp.
    if (!machine || !project) return std::nullopt;
    s.machine = std::move(*machine);
    s.project = std::move(*project);
    return s;
}

std::string unescape_frontmatter_value(std::string_view raw) {
    // Unquoted text and a lone quote character come back unchanged, including any spaces left
    // after ": ".
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::string(raw);
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    // Pairs of backslashes first (from the left), then backslash-quote; a NUL stands in for an
    // escaped backslash in between, so one already in the value comes out as a backslash too.
    std::string pass1;
    for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '\\') {
            pass1 += '\0';
            ++i;
        } else {
            pass1 += inner[i];
        }
    }
    // Example: the quoted value "a\\\"b" (inner text: a, three backslashes, a quote, b) leaves the
    // first loop as a, NUL, backslash, quote, b, and comes out as a\"b.
    std::string out;
    for (size_t i = 0; i < pass1.size(); ++i) {
        if (pass1[i] == '\\' && i + 1 < pass1.size() && pass1[i + 1] == '"') {
            out += '"';
            ++i;
        } else {
            out += pass1[i] == '\0' ? '\\' : pass1[i];
        }
    }
    return out;
}

std::string_view strip_frontmatter(std::string_view text) {
    const auto head = find_head_block(text);
    return head ? text.substr(head->rest) : text;
}

std::string strip_pulse_log(std::string_view text) {
    constexpr std::string_view kHeading = "## Pulse Log (gen";
    size_t start = 0;
    // Only line starts are tested, so the heading in the middle of a line does not count. The
    // first match cuts everything from it to the end.
    while (start < text.size()) {
        if (text.substr(start).starts_with(kHeading)) {
            // White space before the heading is dropped and one line feed ends the result. A
            // heading on the very first line leaves just "\n".
            std::string kept(trim_white_space_end(text.substr(0, start)));
            kept += '\n';
            return kept;
        }
        const size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // With no heading the text comes back unchanged, with no trimming.
    return std::string(text);
}

namespace {

// Set by the first warning of the process; exchange lets only one caller print, even across
// threads.
std::atomic<bool> g_tracked_warned{false};

// The agent's directory for writing: its worktree, or, when the store cannot give one, the plain
// directory (the text on disk matters more than its versioning).
Result<std::filesystem::path> agent_dir_for_write(std::string_view id) {
    auto wt = ensure_agent_worktree(id);
    if (wt) return *wt;
    // An invalid id is refused outright. Any other store failure falls back to a plain directory
    // at the same path.
    if (wt.error().kind == TrackedError::Kind::InvalidId) return fail(invalid_id_line(id));
    const auto dir = agent_worktree_path(id);
    if (auto made = make_dirs(dir); !made) return fail("failed to create worktree dir: " + made.error());
    // The warning is printed only after the fallback directory exists, and it uses up the one
    // warning of the process.
    warn_tracked_commit_failed(id, wt.error());
    return dir;
}

}  // namespace

void warn_tracked_commit_failed(std::string_view id, const TrackedError& err) {
    if (g_tracked_warned.exchange(true)) return;
    const std::string line = fmt::format(
        "WARNING: tracked commit failed for {}: {} (payload still on disk; further failures silenced)\n", id,
        err.text());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

Result<ContextSaveOutcome> context_save_result(std::string_view id, std::string_view body) {
    const std::string trimmed = trim_white_space(body);
    // An empty body is refused before the id is checked, so this error wins when both apply.
    if (trimmed.empty()) return fail("empty context body");
    if (!validate_self_id(id)) return fail(invalid_id_line(id));
    auto dir = agent_dir_for_write(id);
    if (!dir) return fail(dir.error());
    const Stamp st = stamp();
    const std::string text = yaml_frontmatter(st) + std::string(trimmed) + "\n";
    // Whole-file replacement: a failed write (a full disk, a crash) leaves the previous context.
    if (auto w = atomic_write_string(*dir / "live_context.md", text); !w)
        return fail("failed to write context file: " + w.error());
    // memformat.xml is committed along with the context only when it exists. A failed commit
    // leaves the written file in place and still reports success.
    std::vector<std::string> files{"live_context.md"};
    std::error_code ec;
    if (std::filesystem::exists(*dir / "memformat.xml", ec)) files.emplace_back("memformat.xml");
    const std::string subject = compose_commit_subject("context-save", id, "live_context", trimmed);
    if (auto c = commit_agent_payload(id, files, subject); !c) warn_tracked_commit_failed(id, c.error());
    return ContextSaveOutcome{true};
}

Result<AmendSignoffOutcome> amend_signoff_result(std::string_view id, std::string_view message) {
    const std::string trimmed = trim_white_space(message);
    if (trimmed.empty()) return fail("empty amendment body");
    if (!validate_self_id(id)) return fail(invalid_id_line(id));
    auto dir = agent_dir_for_write(id);
    if (!dir) return fail(dir.error());
    const auto path = *dir / "live_context.md";
    std::error_code ec;
    // Amending needs an earlier save: without the file the error starts with NO_CONTEXT_PREFIX,
    // and nothing is written.
    if (!std::filesystem::exists(path, ec))
        return fail(fmt::format("{}{} (nothing to amend \xe2\x80\x94 no stored context)", NO_CONTEXT_PREFIX, id));
    auto existing = read_utf8_file(path, {.follow_links = true});
    if (!existing) return fail("failed to read context file: " + existing.error());
    const std::string when = format_local_rfc3339();
    const Stamp st = stamp();
    // The old text keeps its leading head block, so parse_yaml_frontmatter still yields the first
    // stamp. The new stamp follows the amendment heading and sits inside the body, which
    // strip_frontmatter leaves in place.
    const std::string text = fmt::format("{}\n\n## Post-Signoff Amendment ({})\n{}{}\n", trim_white_space_end(*existing),
                                         when, yaml_frontmatter(st), trimmed);
    if (auto w = atomic_write_string(path, text); !w) return fail("failed to write amended context: " + w.error());
    // The cursor moves only after the write succeeds, so a failed amendment leaves it where it
    // was.
    touch_last_commune_epoch(id);
    const std::string subject = compose_commit_subject("amend-signoff", id, "live_context", trimmed);
    // Only live_context.md is committed here, unlike a save, which may add memformat.xml.
    if (auto c = commit_agent_payload(id, {"live_context.md"}, subject); !c) warn_tracked_commit_failed(id, c.error());
    return AmendSignoffOutcome{true};
}

}  // namespace vyk
