/*
 * Stores a psyche wrapper's handoff record as pretty-printed JSON in the perch directory, plus a
 * one-line "session-taken" mark beside it. Writes replace the files whole through
 * atomic_write_string. Reads come in two kinds: inspect_wrapper_state and read_wrapper_state leave
 * the file as it is, while load_and_delete removes it. Both kinds accept a record only through
 * parse_wrapper_state, which requires strict JSON with three typed keys.
 */
#include "perch/wrapper_state.h"

#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "perch/paths.h"
#include "sys/atomic_file.h"
#include "sys/dirs.h"
#include "sys/fd.h"
#include "sys/json.h"
#include "sys/utf8.h"

namespace vyk {
namespace fs = std::filesystem;

// Doubled braces are fmt's escape for a literal brace.
std::string describe(const WrapperHandoffState& s) {
    return fmt::format("WrapperHandoffState {{ session_uuid: \"{}\", gen: {}, last_fresh_launch_epoch: {} }}",
                       s.session_uuid, s.gen, s.last_fresh_launch_epoch);
}

fs::path wrapper_state_path(std::string_view id) { return perch_dir(id) / "wrapper-state.json"; }

std::string render_wrapper_state(const WrapperHandoffState& s) {
    Json j = Json::object();
    j["session_uuid"] = s.session_uuid;
    j["gen"] = s.gen;
    j["last_fresh_launch_epoch"] = s.last_fresh_launch_epoch;
    return dump_pretty(j, 2);
}

std::optional<WrapperHandoffState> parse_wrapper_state(std::string_view text) {
    const auto j = parse_json_strict(text);
    if (!j || !j->is_object()) return std::nullopt;
    const auto uuid = json_string(*j, "session_uuid");
    const auto gen = json_uint(*j, "gen");
    const auto epoch = json_int(*j, "last_fresh_launch_epoch");
    // `gen` is read as a wider unsigned number and range-checked before the narrowing cast:
    // 4294967296 is rejected instead of wrapping to 0. An empty `session_uuid` counts as
    // malformed.
    if (!uuid || uuid->empty() || !gen || *gen > std::numeric_limits<uint32_t>::max() || !epoch) return std::nullopt;
    return WrapperHandoffState{*uuid, static_cast<uint32_t>(*gen), *epoch};
}

Status write_atomic(const fs::path& path, const WrapperHandoffState& state) {
    return atomic_write_string(path, render_wrapper_state(state));
}

Status write_wrapper_state(std::string_view id, const WrapperHandoffState& state) {
    const fs::path path = wrapper_state_path(id);
    (void)make_dirs(path.parent_path());  // a failure shows in the write
    return write_atomic(path, state);
}

fs::path session_taken_path(std::string_view id) { return perch_dir(id) / "session-taken"; }

Status mark_session_taken(std::string_view id, std::string_view session_uuid) {
    return atomic_write_string(session_taken_path(id), std::string(session_uuid));
}

std::optional<std::string> read_session_taken(std::string_view id) {
    const FileRead file = read_whole_file(session_taken_path(id).c_str());
    // An empty mark is treated like a missing one, and any read error gives nothing.
    if (file.error || file.bytes.empty()) return std::nullopt;
    return file.bytes;
}

StateFileRead inspect_wrapper_state(const fs::path& path) {
    const FileRead file = read_whole_file(path.c_str());
    // ENOENT alone means missing; any other errno (EACCES, EISDIR) means the file is there but
    // unreadable.
    if (file.error) return {file.error == ENOENT ? StateFileKind::missing : StateFileKind::unreadable, std::nullopt};
    // Bytes that are not UTF-8 never reach the JSON parser and are reported as malformed.
    if (!is_valid_utf8(file.bytes)) return {StateFileKind::malformed, std::nullopt};
    auto state = parse_wrapper_state(file.bytes);
    if (!state) return {StateFileKind::malformed, std::nullopt};
    return {StateFileKind::valid, std::move(state)};
}

std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
    const auto text = read_utf8_file(path);
    // The file is removed only after a successful read, so an unreadable file stays. A failed
    // removal is ignored.
    if (!text) return std::nullopt;
    std::error_code ec;
    fs::remove(path, ec);
    // Parsing comes after the removal, so a malformed record is consumed and gives nothing.
    return parse_wrapper_state(*text);
}

std::optional<WrapperHandoffState> read_wrapper_state(std::string_view id) {
    // Drops the kind: a caller cannot tell missing from malformed.
    return inspect_wrapper_state(wrapper_state_path(id)).state;
}

}  // namespace vyk
