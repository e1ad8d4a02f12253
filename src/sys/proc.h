#pragma once
// Processes as /proc shows them: the pid guard, the host ancestry of this process, liveness,
// termination, and the running executable.
//
// Every pid that comes from a file passes `guard_pid` (or `guard_kill_pid`) before it reaches
// kill, waitpid or /proc: 0 and values above 2147483647 never name a process (4294967295 cast to
// pid_t is -1, and kill(-1, ...) would signal every process of the user).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyk {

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
// direct parent of `self`, else nothing. A parent id of 0, or of 1 when process 1 is not the
// host, is no parent (an orphan is re-parented to init); a repeated pid ends the walk. The host
// test comes first: a parent whose names pass it is the host even when its pid is 1, since in a
// container the host is often process 1.
std::optional<uint32_t> find_host_ancestor(const ProcessTable& table, uint32_t self);

// The fields of /proc/<pid>/stat we use: the state letter, the parent id, the session id and the
// start time.
struct ProcStat {
    char state = '?';
    uint32_t parent_pid = 0;
    uint32_t session_id = 0;   // 0 when the line ends before it
    uint64_t start_ticks = 0;  // since boot, in clock ticks (field 22); 0 when the line ends before it
};
// Parses a /proc/<pid>/stat line (the fields after the last ')'), else nothing.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// The table of `self` and its ancestors, read from /proc (only the chain the walk can reach).
ProcessTable read_ancestry_table(uint32_t self);

// The host session process this process runs under (see `find_host_ancestor`).
std::optional<uint32_t> get_parent_pid();

// ---- Liveness and termination ----------------------------------------------------------------

// True when `pid` passes the guard and names a live process: our own pid without a probe, else
// kill(pid, 0) succeeds or is refused with EPERM, and the process is no zombie (`Z` or `X` in
// /proc/<pid>/stat).
bool is_process_alive(int64_t pid);

// A text naming this process, which no other process shares while it lives and which another
// process can check: "<boot id>:<pid>:<start time in clock ticks>". Read once per process (again
// in a forked child).
std::string own_process_identity();
// True when `identity` names a live process: made since this boot, and /proc shows its pid with
// that start time and not as a zombie. A text that is no identity names nothing alive.
bool process_identity_alive(std::string_view identity);

// Sends SIGKILL to `pid` when it passes `guard_kill_pid`; returns whether the signal was sent.
bool kill_pid(int64_t pid);
// `kill_pid` without the answer.
void kill_pid_quiet(int64_t pid);

// The live processes whose session id (/proc/<pid>/stat) is `sid`, in /proc order.
std::vector<uint32_t> session_members(uint32_t sid);
// SIGTERM to `pid` (when it passes `guard_kill_pid`), then SIGKILL once `grace` has passed with it
// still alive; returns when it is gone or has been killed. False when it could not be signalled.
bool end_gently(int64_t pid, std::chrono::milliseconds grace);
// Waits, looking every 20 ms, until `pid` names no live process or `within` has passed; whether
// it is gone.
bool wait_process_gone(uint32_t pid, std::chrono::milliseconds within);
// Ends gently (all signalled at once, one grace for all) the members of the session that `leader`
// led, but only when `leader` names no live process: while a session has members the kernel never
// hands its id out again, so a live `leader` is another program and its session is left alone.
// The pids signalled.
std::vector<uint32_t> end_session_of_dead_leader(uint32_t leader, std::chrono::milliseconds grace);

// The running executable (/proc/self/exe, without a " (deleted)" suffix); empty when unreadable.
std::filesystem::path current_exe();
// The program to start for `exe`: `exe` itself, unless it is the running executable's own path
// and that file is gone (an update removed the version we run); then "/proc/self/exe", through
// which the kernel keeps the running image startable (a child started so finds itself the same
// way). Any other path is left for the start to refuse.
std::filesystem::path runnable_exe(const std::filesystem::path& exe);
// The file name of the executable `pid` runs (/proc/<pid>/exe, without a " (deleted)" suffix);
// nothing when the pid fails the guard or the link cannot be read.
std::optional<std::string> process_exe_name(int64_t pid);

}  // namespace vyk
