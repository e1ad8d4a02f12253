#pragma once
// The drift directive of a psyche download (the project moved on since the agent's last save) and
// the markers that silence it for one pair of Self id and project.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/result.h"
#include "tracked/stamp.h"

namespace vyk {

// The fixed instruction block: 12 lines, 472 bytes, one HTML comment.
inline constexpr std::string_view DRIFT_DIRECTIVE =
    "<!-- ATTENTION SELF: this project has advanced since your last commune/signoff.\n"
    "Compare <psyche-stamp/> against <current/> above.\n"
    "Fire AskUserQuestion with:\n"
    "  header: \"Project drift\"\n"
    "  question: \"This project has advanced since my involvement. Should I catch up?\"\n"
    "  multiSelect: true\n"
    "  options:\n"
    "    - \"Observe new commits\"\n"
    "    - \"Skip for now\"\n"
    "    - \"Don't ask again\"\n"
    "NOTE: \"Peek at peer contexts\" option is NOT YET AVAILABLE in v1.8 Phase 23 and MUST NOT be offered.\n"
    "-->\n";

// Returns whether `current` has moved on from `stored` within the same project: the projects are
// equal and the branch, the HEAD sha or the machine differs (the subject is never compared).
bool stamps_drifted(const std::optional<Stamp>& stored, const Stamp& current);

// Returns whether a download for `self_id` gets the directive: drift, and no marker for the pair
// (looked up only when there is drift).
bool drift_directive_due(std::string_view self_id, const std::optional<Stamp>& stored, const Stamp& current);

// Returns home/suppressions, created when missing (a failure is ignored).
std::filesystem::path suppressions_dir();

// Returns the marker path "<self_id>__<project>.marker" in `suppressions_dir`, none when either
// part holds a character other than an ASCII letter, digit, "_" or "-".
std::optional<std::filesystem::path> suppression_marker_path(std::string_view self_id, std::string_view project);

// Writes the pair's empty marker. Errors: "INVALID_ID:<part>" (the self id checked first, by the
// Self id rule),
// "failed to create suppression dir: ...", "failed to write suppression marker: ...".
Status suppress_drift_result(std::string_view self_id, std::string_view project);

// Returns whether the pair's marker exists; false for a pair that cannot form one.
bool is_suppressed(std::string_view self_id, std::string_view project);

}  // namespace vyk
