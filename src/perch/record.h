#pragma once
// The perch record "info.json" (`InfoJson`, `PidValue`, `PerchState`) with its strict reader,
// compact writer, and the file operations on it: read, replace, set aside.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sys/fd.h"
#include "sys/json_fwd.h"
#include "sys/result.h"

namespace vyk {

// ---- Records ---------------------------------------------------------------------------------

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// The JSON text of `s`: "listener", "capsule", "live", "psyche", "spine", "touch", "working".
std::string_view perch_state_text(PerchState s);
// The diagnostic name of `s`: "Listener", "Capsule", ...
std::string_view perch_state_name(PerchState s);
// The state whose JSON text is exactly `text` (case-sensitive), else nothing.
std::optional<PerchState> perch_state_from_text(std::string_view text);

// The text a listener writes as its pid when it closes.
inline constexpr std::string_view kBusyPid = "BUSY";

// A process id or a text; any text means "online without a process check" and yields no pid.
struct PidValue {
    std::variant<uint32_t, std::string> value{uint32_t{0}};

    static PidValue number(uint32_t pid) { return PidValue{pid}; }
    static PidValue text(std::string t) { return PidValue{std::move(t)}; }
    bool is_number() const { return value.index() == 0; }
    // The process id when this is the number form.
    std::optional<uint32_t> as_number() const;
    friend bool operator==(const PidValue&, const PidValue&) = default;
};

// Reads a PidValue: an integer 0..4294967295 first, else any string as the text form.
Result<PidValue> pid_value_from_json(const Json& j);
Json pid_value_to_json(const PidValue& p);

// The record in each perch's "info.json". Keys are written in declaration order.
struct InfoJson {
    std::string vyk_id;
    std::string started;  // format_timestamp() of the moment the record was made
    std::string mode;
    PidValue pid;
    std::string session_id;
    PerchState state = PerchState::Listener;
    std::optional<uint32_t> parent_pid;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> cwd;
    std::vector<std::string> project_history;

    // A fresh record: `started` is now, `parent_id` and `agent_id` absent, no project history.
    static InfoJson make(std::string vyk_id, std::string mode, uint32_t pid, std::string session_id,
                         PerchState state, std::optional<uint32_t> parent_pid, std::optional<std::string> cwd);

    // Reads `text` strictly: one object, no duplicate keys, the six first keys required with their
    // types, unknown keys skipped (and so lost on rewrite); any fault is an error.
    static Result<InfoJson> parse(std::string_view text);
    static Result<InfoJson> from_json(const Json& j);

    // The compact one-line form: no blanks, no trailing newline, absent optionals and an empty
    // project history left out.
    std::string dump() const;
    Json to_json() const;

    friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

// The bytes of the record file `file`, as every reader takes them: a regular file of at most
// 1 MiB, never read through a link (records are only ever renamed into place).
FileRead read_info_bytes(const std::filesystem::path& file);
// Reads the record at `file` (`read_info_bytes`); a missing, non-UTF-8 or unreadable file is an
// error.
Result<InfoJson> read_info_file(const std::filesystem::path& file);
// Replaces the record at `file` whole (atomic_write_string) with `info.dump()`.
Status write_info_file(const std::filesystem::path& file, const InfoJson& info);

// `pid` of "<perch_dir>/info.json" when it is the number form, else nothing.
std::optional<uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir);
// `parent_pid` of "<perch_dir>/info.json", else nothing.
std::optional<uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir);

}  // namespace vyk
