/*
 * Locates, reads and writes an agent's status record as a JSON object in the status directory.
 * Reading accepts only a strict parse with an in-range generation and both strings present.
 * Writing replaces the whole file and drops any failure.
 */
#include "live/psyche_status.h"

#include "perch/paths.h"
#include "sys/atomic_file.h"
#include "sys/fd.h"

#include <limits>

#include "sys/json.h"

namespace vyk {

std::filesystem::path psyche_status_path(std::string_view id) {
    return status_dir() / (std::string(id) + ".json");
}

std::optional<PsycheStatus> read_psyche_status(std::string_view id) {
    auto text = read_utf8_file(psyche_status_path(id));
    if (!text) return std::nullopt;
    auto j = parse_json_strict(*text);
    if (!j || !j->is_object()) return std::nullopt;
    const auto generation = json_uint(*j, "generation");
    auto session_name = json_string(*j, "session_name");
    auto last_started = json_string(*j, "last_started");
    // The range check runs before the narrowing cast: a generation of 4294967296 yields no record
    // instead of wrapping to 0.
    if (!generation || *generation > std::numeric_limits<uint32_t>::max() || !session_name || !last_started)
        return std::nullopt;
    return PsycheStatus{static_cast<uint32_t>(*generation), std::move(*session_name), std::move(*last_started)};
}

// `atomic_write_string`'s result is discarded, so a caller cannot learn that the store failed.
void write_psyche_status(std::string_view id, const PsycheStatus& status) {
    Json j = Json::object();
    j["generation"] = status.generation;
    j["session_name"] = status.session_name;
    j["last_started"] = status.last_started;
    // Whole-file replacement: a reader never sees a half record (it would reset the generation).
    (void)atomic_write_string(psyche_status_path(id), dump_compact(j));
}

}  // namespace vyk
