#pragma once
// The changelog offer after a plugin update: the last version the user has seen (the sentinel
// "last-seen-version.json" in the home), the running version, the plugin's CHANGELOG.md, and the
// `qel-version-changelog` block that asks the user whether to show what changed. The block is
// stored as a deferred spool message of "version-change", which the message hooks print.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

namespace vyk {

// (major, minor, patch), ordered part by part.
struct VersionTriple {
    uint32_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const VersionTriple&) const = default;
};

// One released section of the changelog: its heading's version and date, and the lines under it.
struct ChangelogEntry {
    VersionTriple version;
    std::string date;  // YYYY-MM-DD
    std::string body;
    bool operator==(const ChangelogEntry&) const = default;
};

// QEL_OVERRIDE_PKG_VERSION when set, valid text and not empty, else the build version.
std::string current_version();
// Exactly three non-empty parts of ASCII digits separated by ".".
bool is_plain_semver(std::string_view text);
// The triple of a plain semver whose parts each fit 32 bits unsigned.
std::optional<VersionTriple> parse_semver_tuple(std::string_view text);

// The sentinel's version: a JSON object whose "version" is a plain semver string.
std::optional<std::string> read_sentinel();
// Replaces the sentinel whole with {"version":"<version>"}.
Status write_sentinel(std::string_view version);

// "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md" when the variable is set and the file is a regular file.
std::optional<std::filesystem::path> resolve_changelog_path();
// The changelog's whole text when it resolves, reads and is UTF-8.
std::optional<std::string> read_changelog();
// A release heading "## [X.Y.Z] - YYYY-MM-DD" (a leading byte-order mark and trailing white space
// allowed): its version and date.
std::optional<std::pair<VersionTriple, std::string>> parse_h2(std::string_view line);
// The release sections in file order (newest first in a well-kept changelog).
std::vector<ChangelogEntry> parse_changelog(std::string_view text);
// The entries with old < version <= new, in file order.
std::vector<ChangelogEntry> sections_between(const std::vector<ChangelogEntry>& entries, VersionTriple old_version,
                                             VersionTriple new_version);

// The `qel-version-changelog` block; values are inserted as they are.
std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date, const std::optional<std::string>& new_date,
                               uint64_t step_count, bool changelog_read);

// Stores the block for a version change since the sentinel in the spool of `perch_id` (deferred,
// from "version-change") and moves the sentinel on; a first run only records the version. False
// exactly when a block was stored.
bool version_prompt(std::string_view perch_id);

// `version-remind OLD`: rolls the sentinel back to `old_version`; the exit code.
int run_version_remind(std::string_view old_version);

}  // namespace vyk
