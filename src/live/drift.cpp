/*
 * Decides whether a psyche download gets the drift directive, and keeps the markers that silence
 * it for one pair of Self id and project. drift_directive_due compares the stamps first and looks
 * at the filesystem only when they drifted. suppress_drift_result creates the empty marker that
 * is_suppressed later finds with lstat. Both take its path from suppression_marker_path.
 */
#include "live/drift.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "perch/id_validate.h"
#include "perch/paths.h"
#include "sys/dirs.h"
#include "sys/fd.h"

namespace vyk {

namespace {

// An empty part passes, since the loop checks no character.
bool marker_part_ok(std::string_view s) {
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

}  // namespace

bool stamps_drifted(const std::optional<Stamp>& stored, const Stamp& current) {
    if (!stored) return false;
    // Stamps from different projects never count as drift: stored project "a" against current "b"
    // gives false even when every sha differs.
    if (stored->project != current.project) return false;
    return stored->branch != current.branch || stored->head_sha != current.head_sha ||
           stored->machine != current.machine;
}

bool drift_directive_due(std::string_view self_id, const std::optional<Stamp>& stored, const Stamp& current) {
    return stamps_drifted(stored, current) && !is_suppressed(self_id, current.project);
}

std::filesystem::path suppressions_dir() {
    return home_subfolder("suppressions");  // a failure to make it shows in the marker's write
}

std::optional<std::filesystem::path> suppression_marker_path(std::string_view self_id, std::string_view project) {
    if (!marker_part_ok(self_id) || !marker_part_ok(project)) return std::nullopt;
    return suppressions_dir() / (std::string(self_id) + "__" + std::string(project) + ".marker");
}

Status suppress_drift_result(std::string_view self_id, std::string_view project) {
    if (!validate_self_id(self_id)) return fail(invalid_id_line(self_id));
    if (!validate_id(project)) return fail(invalid_id_line(project));
    const auto dir = suppressions_dir();
    if (auto made = make_dirs(dir); !made) return fail("failed to create suppression dir: " + made.error());
    const auto path = *suppression_marker_path(self_id, project);
    // O_NOFOLLOW refuses a symbolic link at the marker path, and only the file's existence
    // matters, so it is left empty.
    auto fd = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!fd) return fail(std::string("failed to write suppression marker: ") + std::strerror(fd.error()));
    return {};
}

bool is_suppressed(std::string_view self_id, std::string_view project) {
    const auto path = suppression_marker_path(self_id, project);
    if (!path) return false;
    struct stat st {};
    // lstat counts a link at the marker path as a marker without following it.
    return ::lstat(path->c_str(), &st) == 0;
}

}  // namespace vyk
