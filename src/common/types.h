#pragma once
// The perch record "info.json" (`InfoJson`, `PidValue`, `PerchState`) with its strict reader and
// compact writer, and the process operations tied to it: host ancestry, liveness, termination.
//
// Every pid that comes from a file passes `guard_pid` (or `guard_kill_pid`) before it reaches
// kill, waitpid or /proc: 0 and values above 2147483647 never name a process (4294967295 cast to
// pid_t is -1, and kill(-1, ...) would signal every process of the user).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"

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

// Reads the record at `file`; a missing, non-UTF-8 or unreadable file is an error.
Result<InfoJson> read_info_file(const std::filesystem::path& file);
// Replaces the record at `file` whole (atomic_write_string) with `info.dump()`.
Status write_info_file(const std::filesystem::path& file, const InfoJson& info);

// ---- The pid guard ---------------------------------------------------------------------------

// `pid` as a pid_t when it may name a process at all (1..2147483647), else nothing.
std::optional<pid_t> guard_pid(int64_t pid);
// As `guard_pid`, also refusing 1 (init) and our own pid: the pids we may signal.
std::optional<pid_t> guard_kill_pid(int64_t pid);

// ---- Host ancestry ---------------------------------------------------------------------------

// One process as the ancestor walk sees it: its parent and the names it goes by (comm, the base
// name of argv[0], the base name of its executable).
struct ProcessInfo {
    uint32_t parent_pid = 0;
    std::vector<std::string> names;
};
using ProcessTable = std::map<uint32_t, ProcessInfo>;

// True when `name`, lower-cased, begins with "claude".
bool is_host_name(std::string_view name);

// The nearest ancestor of `self` within ten steps whose names pass `is_host_name`, else the
// direct parent of `self`, else nothing. A parent id of 0 or 1 is no parent (an orphan is
// re-parented to init); a repeated pid ends the walk.
std::optional<uint32_t> find_host_ancestor(const ProcessTable& table, uint32_t self);

// The fields of /proc/<pid>/stat the walk needs: the state letter and the parent id.
struct ProcStat {
    char state = '?';
    uint32_t parent_pid = 0;
};
// Parses a /proc/<pid>/stat line (the fields after the last ')'), else nothing.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// The table of `self` and its ancestors, read from /proc (only the chain the walk can reach).
ProcessTable read_ancestry_table(uint32_t self);

// The host session process this process runs under (see `find_host_ancestor`).
std::optional<uint32_t> get_parent_pid();

// ---- Liveness and termination ----------------------------------------------------------------

// True when `pid` passes the guard and names a live process: our own pid without a probe, else
// kill(pid, 0) succeeds or is refused with EPERM, and the process is no zombie.
bool is_process_alive(int64_t pid);

// `pid` of "<perch_dir>/info.json" when it is the number form, else nothing.
std::optional<uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir);
// `parent_pid` of "<perch_dir>/info.json", else nothing.
std::optional<uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir);

// Sends SIGKILL to `pid` when it passes `guard_kill_pid`; returns whether the signal was sent.
bool kill_pid(int64_t pid);
// `kill_pid` without the answer.
void kill_pid_quiet(int64_t pid);

}  // namespace vyk
