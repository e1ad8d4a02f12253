/*
 * Maps the perch record (info.json) between its JSON text and `InfoJson`, taking the text and
 * display names of each `PerchState` from one table. Reading goes through `read_info_bytes` (at
 * most 1 MiB, links not followed), a UTF-8 check, strict JSON parsing and `from_json`, which fails
 * with "info.json: `key` ..." on the first bad member and requires six keys. Writing is `to_json`
 * plus an atomic replace of the file. A pid may be a number that fits 32 bits or any text, kept as
 * `PidValue`.
 */
#include "perch/record.h"

#include <array>

#include "perch/paths.h"
#include "sys/atomic_file.h"
#include "sys/fd.h"
#include "sys/json.h"
#include "sys/time.h"
#include "sys/utf8.h"

namespace vyk {
namespace fs = std::filesystem;

// ---- Records ---------------------------------------------------------------------------------

namespace {

struct StateRow {
    PerchState state;
    std::string_view text, name;
};
constexpr std::array<StateRow, 7> kStates{{{PerchState::Listener, "listener", "Listener"},
                                           {PerchState::Capsule, "capsule", "Capsule"},
                                           {PerchState::Live, "live", "Live"},
                                           {PerchState::Psyche, "psyche", "Psyche"},
                                           {PerchState::Spine, "spine", "Spine"},
                                           {PerchState::Touch, "touch", "Touch"},
                                           {PerchState::Working, "working", "Working"}}};

// The row is picked by the state's numeric value, so the rows must stay in the order of the
// enumerators.
const StateRow& state_row(PerchState s) { return kStates[static_cast<size_t>(s)]; }

// Signed and unsigned integers are both accepted within 0..UINT32_MAX: -1 and 4294967296 give
// nothing, as does 12.0, since a float is not an integer.
std::optional<uint32_t> json_u32(const Json& j) {
    if (!j.is_number_integer()) return std::nullopt;
    if (j.is_number_unsigned()) {
        const uint64_t v = j.get<uint64_t>();
        if (v > UINT32_MAX) return std::nullopt;
        return static_cast<uint32_t>(v);
    }
    const int64_t v = j.get<int64_t>();
    if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<uint32_t>(v);
}

Failure<std::string> bad(std::string_view key, std::string_view what) {
    return fail(std::string("info.json: `").append(key).append("` ").append(what));
}

}  // namespace

std::string_view perch_state_text(PerchState s) { return state_row(s).text; }
std::string_view perch_state_name(PerchState s) { return state_row(s).name; }

// An exact, case-sensitive match against the lowercase texts: "Working" is not found.
std::optional<PerchState> perch_state_from_text(std::string_view text) {
    for (const StateRow& r : kStates)
        if (r.text == text) return r.state;
    return std::nullopt;
}

std::optional<uint32_t> PidValue::as_number() const {
    if (const uint32_t* n = std::get_if<uint32_t>(&value)) return *n;
    return std::nullopt;
}

Result<PidValue> pid_value_from_json(const Json& j) {
    // A number is tried first; a number out of range or a float is neither a pid nor a text, and
    // fails.
    if (auto n = json_u32(j)) return PidValue::number(*n);
    if (j.is_string()) return PidValue::text(j.get<std::string>());
    return fail("pid is neither a process id nor a text");
}

Json pid_value_to_json(const PidValue& p) {
    if (auto n = p.as_number()) return Json(*n);
    return Json(std::get<std::string>(p.value));
}

InfoJson InfoJson::make(std::string vyk_id, std::string mode, uint32_t pid, std::string session_id,
                        PerchState state, std::optional<uint32_t> parent_pid, std::optional<std::string> cwd) {
    InfoJson r;
    r.vyk_id = std::move(vyk_id);
    // `started` is stamped now; parent_id, agent_id and project_history start empty.
    r.started = format_timestamp();
    r.mode = std::move(mode);
    r.pid = PidValue::number(pid);
    r.session_id = std::move(session_id);
    r.state = state;
    r.parent_pid = parent_pid;
    r.cwd = std::move(cwd);
    return r;
}

Result<InfoJson> InfoJson::from_json(const Json& j) {
    if (!j.is_object()) return fail("info.json: not an object");
    InfoJson r;
    // One flag per required key, each slot being that key's index in `kRequired` below, so the
    // check reports the first missing key in that order.
    bool seen[6] = {};
    auto required_text = [&](const Json& v, std::string_view key, std::string& out, int slot) -> Status {
        if (!v.is_string()) return bad(key, "is not a string");
        out = v.get<std::string>();
        seen[slot] = true;
        return {};
    };
    auto optional_text = [&](const Json& v, std::string_view key, std::optional<std::string>& out) -> Status {
        // A null value stands for an absent optional member.
        if (v.is_null()) return {};
        if (!v.is_string()) return bad(key, "is not a string");
        out = v.get<std::string>();
        return {};
    };
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();
        const Json& v = it.value();
        Status st;
        if (key == "vyk_id") st = required_text(v, key, r.vyk_id, 0);
        else if (key == "started") st = required_text(v, key, r.started, 1);
        else if (key == "mode") st = required_text(v, key, r.mode, 2);
        else if (key == "session_id") st = required_text(v, key, r.session_id, 4);
        else if (key == "pid") {
            auto p = pid_value_from_json(v);
            if (!p) return bad(key, "is neither a process id nor a text");
            r.pid = std::move(*p);
            seen[3] = true;
        } else if (key == "state") {
            auto s = v.is_string() ? perch_state_from_text(v.get<std::string>()) : std::nullopt;
            if (!s) return bad(key, "is not a known state");
            r.state = *s;
            seen[5] = true;
        } else if (key == "parent_pid") {
            // A null parent_pid leaves it unset, as if the key were absent.
            if (!v.is_null()) {
                auto n = json_u32(v);
                if (!n) return bad(key, "is not a process id");
                r.parent_pid = *n;
            }
        } else if (key == "parent_id") st = optional_text(v, key, r.parent_id);
        else if (key == "agent_id") st = optional_text(v, key, r.agent_id);
        else if (key == "cwd") st = optional_text(v, key, r.cwd);
        else if (key == "project_history") {
            // A single non-string entry makes the whole record unreadable.
            if (!v.is_array()) return bad(key, "is not a list");
            for (const Json& e : v) {
                if (!e.is_string()) return bad(key, "holds a non-string");
                r.project_history.push_back(e.get<std::string>());
            }
        }
        // Any other key belongs to someone else's version of the record: skipped.
        if (!st) return fail(st.error());
    }
    static constexpr std::string_view kRequired[6] = {"vyk_id", "started", "mode", "pid", "session_id", "state"};
    for (int i = 0; i < 6; ++i)
        if (!seen[i]) return bad(kRequired[i], "is missing");
    return r;
}

Result<InfoJson> InfoJson::parse(std::string_view text) {
    auto j = parse_json_strict(text);
    if (!j) return fail("info.json: " + j.error());
    return from_json(*j);
}

Json InfoJson::to_json() const {
    Json j = Json::object();
    j["vyk_id"] = vyk_id;
    j["started"] = started;
    j["mode"] = mode;
    j["pid"] = pid_value_to_json(pid);
    j["session_id"] = session_id;
    j["state"] = std::string(perch_state_text(state));
    // Optional members are written only when set, and an empty history not at all, so such a
    // record reads back the same.
    if (parent_pid) j["parent_pid"] = *parent_pid;
    if (parent_id) j["parent_id"] = *parent_id;
    if (agent_id) j["agent_id"] = *agent_id;
    if (cwd) j["cwd"] = *cwd;
    if (!project_history.empty()) j["project_history"] = project_history;
    return j;
}

std::string InfoJson::dump() const { return dump_compact(to_json()); }

FileRead read_info_bytes(const fs::path& file) {
    return read_whole_file(file.c_str(), {.limit = 1u << 20, .follow_links = false});
}

Result<InfoJson> read_info_file(const fs::path& file) {
    const FileRead r = read_info_bytes(file);
    // A failure to open and a failure to read give distinct messages, both showing the path in
    // forward slashes.
    if (!r.opened) return fail("info.json: cannot open " + to_forward_slash(file));
    if (r.error) return fail("info.json: cannot read " + to_forward_slash(file));
    if (!is_valid_utf8(r.bytes)) return fail("info.json: not UTF-8");
    return InfoJson::parse(r.bytes);
}

Status write_info_file(const fs::path& file, const InfoJson& info) { return atomic_write_string(file, info.dump()); }

std::optional<uint32_t> get_pid_from_info(const fs::path& perch_dir) {
    auto info = read_info_file(perch_dir / "info.json");
    if (!info) return std::nullopt;
    // A text pid such as "BUSY" gives nothing, as does any record `read_info_file` rejects.
    return info->pid.as_number();
}

std::optional<uint32_t> get_parent_pid_from_info(const fs::path& perch_dir) {
    auto info = read_info_file(perch_dir / "info.json");
    if (!info) return std::nullopt;
    // This is also nothing when the record fails to read or has no parent_pid.
    return info->parent_pid;
}

}  // namespace vyk
