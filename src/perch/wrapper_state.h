#pragma once
// "wrapper-state.json" in a psyche's perch directory: the host session a psyche wrapper runs, its
// generation and the start of its 24-hour refresh clock. The wrapper publishes it; `live start`
// and `live signoff` read it; a successor wrapper takes it over at a handoff.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/result.h"

namespace vyk {

struct WrapperHandoffState {
    std::string session_uuid;
    uint32_t gen = 0;
    int64_t last_fresh_launch_epoch = 0;

    bool operator==(const WrapperHandoffState&) const = default;
};

// The debug form: WrapperHandoffState { session_uuid: "…", gen: 7, last_fresh_launch_epoch: 1 }.
std::string describe(const WrapperHandoffState& state);

// perch_dir(`id`)/"wrapper-state.json"; callers pass the psyche id.
std::filesystem::path wrapper_state_path(std::string_view id);

// The file form: the three keys in field order, two-blank indent, no newline after the brace.
std::string render_wrapper_state(const WrapperHandoffState& state);
// The record of a file text: exactly the three keys with their types (other keys ignored); nothing
// for any other text, a duplicated key, an out-of-range number or an empty `session_uuid`.
std::optional<WrapperHandoffState> parse_wrapper_state(std::string_view text);

// Replaces `path` whole (atomic_write_string) with the file form of `state`; creates no directory.
Status write_atomic(const std::filesystem::path& path, const WrapperHandoffState& state);
// `write_atomic` on `wrapper_state_path(id)`, creating the perch directory first when missing.
Status write_wrapper_state(std::string_view id, const WrapperHandoffState& state);

// The consuming read: the record of `path`, which is removed once read, parsed or not. A file that
// cannot be read (missing, unreadable, not UTF-8) gives nothing and is left alone.
std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path);
// The non-destructive read of `wrapper_state_path(id)`: nothing when missing, unreadable or
// malformed; the file is never changed.
std::optional<WrapperHandoffState> read_wrapper_state(std::string_view id);

// "session-taken" beside the state file: the id of the session whose fresh start the host took.
// The state names a session before its first run; this mark says that run was taken, so a start
// records the boot row of a session that really began.
std::filesystem::path session_taken_path(std::string_view id);
// Replaces the mark of `id` whole with `session_uuid`.
Status mark_session_taken(std::string_view id, std::string_view session_uuid);
// The session the mark of `id` names; nothing when it is missing or empty.
std::optional<std::string> read_session_taken(std::string_view id);

// What a reader found at a state file's path.
enum class StateFileKind { missing, unreadable, malformed, valid };
struct StateFileRead {
    StateFileKind kind = StateFileKind::missing;
    std::optional<WrapperHandoffState> state;  // set exactly when `valid`
};
// Reads `path` without changing it and says what is there.
StateFileRead inspect_wrapper_state(const std::filesystem::path& path);

}  // namespace vyk
