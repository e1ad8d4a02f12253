#pragma once
// Provenance of a working directory: machine, project and, inside a git repository, branch and
// HEAD commit; taken afresh at every use and rendered as EVENT attributes, commit trailers and
// YAML front matter. Taking a stamp never fails: what cannot be found is absent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyk {

struct Stamp {
    std::string machine;
    std::string project;
    std::optional<std::string> branch;
    std::optional<std::string> head_sha;
    std::optional<std::string> head_subject;

    bool operator==(const Stamp&) const = default;
};

// Which trailers a commit carries: `Agent` adds the Project trailer, `Project` leaves it out.
enum class TrailerScope { Agent, Project };

// Whether taking a stamp may say that git gave no HEAD commit: hooks print no such line.
enum class StampWarning { once, none };

// The stamp of the current directory ("." when it cannot be read).
Stamp stamp(StampWarning warning = StampWarning::once);
// The stamp of `dir`; with `StampWarning::once` prints "WARNING: git unavailable / timed out
// (>500ms); stamping machine+project only" once per process when the HEAD commit is unknown.
Stamp stamp_for_dir(const std::filesystem::path& dir, StampWarning warning = StampWarning::once);

// COMPUTERNAME when set and non-empty, else the trimmed output of `hostname`, else "unknown".
std::string machine_name();
// The last component of the repository top level that holds `dir`; nothing outside a repository.
std::optional<std::string> repo_basename(const std::filesystem::path& dir);

// The trimmed first line of `s`, cut to 72 characters plus U+2026 when longer.
std::string cap_subject_72(std::string_view s);
// The first line of `s` with trailing white space removed.
std::string trailer_value(std::string_view s);

// Commits in `sha`..HEAD; nothing when git cannot tell or `sha` is not 4 to 64 hex digits.
std::optional<uint64_t> commits_since(std::string_view sha);
std::optional<uint64_t> commits_since_in(const std::filesystem::path& dir, std::string_view sha);
// Commits of the upstream branch not yet in HEAD; nothing without an upstream.
std::optional<uint64_t> commits_unpulled();
std::optional<uint64_t> commits_unpulled_in(const std::filesystem::path& dir);

// ` machine="…" project="…"` and the present optional fields, each value attribute-escaped.
std::string event_attrs(const Stamp& s);
// "Machine: …", "Project: …" (Agent scope only), "Branch: …", "Head-SHA: …", "Head-Subject: …",
// joined by line feeds, no line feed after the last.
std::string commit_trailers(const Stamp& s, TrailerScope scope);
// "---\n", "machine: …\n", "project: …\n", the present optional fields, "---\n".
std::string yaml_frontmatter(const Stamp& s);
// `v` double-quoted (backslash and quote escaped) when it holds ":", "#" or a double quote, or
// begins or ends with a blank; otherwise unchanged.
std::string yaml_quote(std::string_view v);

// True when `sha` is 4 to 64 ASCII hex digits, the only form of a stored commit id given to git.
bool is_commit_id_text(std::string_view sha);

}  // namespace vyk
