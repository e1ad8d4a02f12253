#pragma once
// Each live agent's status record "<id>.json" in the home's "status" directory: the psyche's
// generation, its host session name and when it last started.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyk {

struct PsycheStatus {
    uint32_t generation = 0;
    std::string session_name;
    std::string last_started;  // local RFC 3339 text, never parsed
};

// Returns status_dir/<id>.json (the status directory is created); the id is not validated.
std::filesystem::path psyche_status_path(std::string_view id);

// Returns the record of `id`, none when its file is missing, unreadable or malformed: each of the
// three keys exactly once with its type (generation 0..4294967295), other keys skipped.
std::optional<PsycheStatus> read_psyche_status(std::string_view id);

// Stores `status` for `id` as one compact JSON object, replaced whole; failures are ignored.
void write_psyche_status(std::string_view id, const PsycheStatus& status);

}  // namespace vyk
