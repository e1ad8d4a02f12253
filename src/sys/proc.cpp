#include "sys/proc.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "sys/fd.h"

namespace vyk {
namespace fs = std::filesystem;

// ---- The pid guard ---------------------------------------------------------------------------

std::optional<pid_t> guard_pid(int64_t pid) {
    if (pid <= 0 || pid > 2147483647) return std::nullopt;
    return static_cast<pid_t>(pid);
}

std::optional<pid_t> guard_kill_pid(int64_t pid) {
    auto p = guard_pid(pid);
    if (!p || *p == 1 || *p == ::getpid()) return std::nullopt;
    return p;
}

// ---- Host ancestry ---------------------------------------------------------------------------

bool is_host_name(std::string_view name) {
    // ASCII lower-casing suffices: no non-ASCII character lower-cases into "claude".
    static constexpr std::string_view kHost = "claude";
    if (name.size() < kHost.size()) return false;
    for (size_t i = 0; i < kHost.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kHost[i]) return false;
    }
    return true;
}

namespace {
bool is_host(const ProcessInfo& p) {
    for (const std::string& n : p.names)
        if (is_host_name(n)) return true;
    return false;
}
bool no_parent(uint32_t pid) { return pid == 0 || pid == 1; }
}  // namespace

std::optional<uint32_t> find_host_ancestor(const ProcessTable& table, uint32_t self) {
    constexpr int kWalkLimit = 10;
    std::optional<uint32_t> direct_parent;
    std::set<uint32_t> visited;
    uint32_t current = self;
    for (int step = 0; step < kWalkLimit; ++step) {
        if (!visited.insert(current).second) break;
        const auto it = table.find(current);
        if (it == table.end()) break;
        const uint32_t parent = it->second.parent_pid;
        if (parent == 0) break;
        // The host test comes first: in a container the host is often process 1 itself. Only
        // a process 1 that is not the host (init, or a sub-reaper after re-parenting) is no parent.
        if (const auto p = table.find(parent); p != table.end() && is_host(p->second)) return parent;
        if (no_parent(parent)) break;
        if (!direct_parent) direct_parent = parent;
        current = parent;
    }
    return direct_parent;
}

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
    // "pid (comm) S ppid ...": comm may hold blanks and parentheses, so cut at the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
    ProcStat st;
    st.state = rest[1];
    rest.remove_prefix(3);
    const char* const last = rest.data() + rest.size();
    const auto [end, ec] = std::from_chars(rest.data(), last, st.parent_pid);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    // Then the process group and the session id.
    uint32_t group = 0;
    if (end < last && *end == ' ') {
        const auto g = std::from_chars(end + 1, last, group);
        if (g.ec == std::errc() && g.ptr < last && *g.ptr == ' ') (void)std::from_chars(g.ptr + 1, last, st.session_id);
    }
    // The start time is field 22, the 20th after the ')'; the fields between may be negative.
    std::string_view fields = rest;  // from field 4, the parent id
    for (int skip = 0; skip < 18; ++skip) {
        const size_t blank = fields.find(' ');
        if (blank == std::string_view::npos) return st;
        fields.remove_prefix(blank + 1);
    }
    (void)std::from_chars(fields.data(), fields.data() + fields.size(), st.start_ticks);
    return st;
}

namespace {

std::optional<std::string> read_small_file(const fs::path& p) {
    FileRead r = read_whole_file(p.c_str(), {.follow_links = true});  // /proc
    if (r.error) return std::nullopt;
    return std::move(r.bytes);
}

std::string base_name(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// stat and names of `pid`, read from /proc; nothing when the process is gone or unreadable.
std::optional<std::pair<ProcStat, ProcessInfo>> read_proc_entry(uint32_t pid) {
    const auto guarded = guard_pid(pid);
    if (!guarded) return std::nullopt;
    const fs::path dir = fs::path("/proc") / std::to_string(*guarded);
    const auto stat_text = read_small_file(dir / "stat");
    if (!stat_text) return std::nullopt;
    const auto st = parse_proc_stat(*stat_text);
    if (!st) return std::nullopt;
    ProcessInfo info{st->parent_pid, {}};
    if (auto comm = read_small_file(dir / "comm")) {
        if (!comm->empty() && comm->back() == '\n') comm->pop_back();
        info.names.push_back(std::move(*comm));
    }
    if (auto cmdline = read_small_file(dir / "cmdline"); cmdline && !cmdline->empty())
        info.names.push_back(base_name(cmdline->c_str()));  // argv[0] ends at the first NUL
    std::error_code ec;
    const fs::path exe = fs::read_symlink(dir / "exe", ec);
    if (!ec) info.names.push_back(base_name(exe.native()));
    return std::make_pair(*st, std::move(info));
}

}  // namespace

ProcessTable read_ancestry_table(uint32_t self) {
    // The walk examines at most ten ancestors: self and eleven entries cover everything it reads.
    ProcessTable table;
    uint32_t pid = self;
    for (int i = 0; i < 12 && !table.count(pid); ++i) {
        auto entry = read_proc_entry(pid);
        if (!entry) break;
        const uint32_t parent = entry->second.parent_pid;
        table.emplace(pid, std::move(entry->second));
        if (parent == 0) break;
        // Process 1 is read too, for the host test, and ends the chain.
        if (parent == 1) {
            if (!table.count(1))
                if (auto init = read_proc_entry(1)) table.emplace(1, std::move(init->second));
            break;
        }
        pid = parent;
    }
    return table;
}

std::optional<uint32_t> get_parent_pid() {
    const auto self = static_cast<uint32_t>(::getpid());
    return find_host_ancestor(read_ancestry_table(self), self);
}

// ---- Liveness and termination ----------------------------------------------------------------

bool is_process_alive(int64_t pid) {
    const auto p = guard_pid(pid);
    if (!p) return false;
    if (*p == ::getpid()) return true;
    if (::kill(*p, 0) != 0 && errno != EPERM) return false;
    // A zombie has ended; only its exit status waits to be collected.
    if (const auto text = read_small_file(fs::path("/proc") / std::to_string(*p) / "stat")) {
        const auto st = parse_proc_stat(*text);
        if (st && (st->state == 'Z' || st->state == 'X')) return false;
    }
    return true;
}

namespace {

std::string boot_id() {
    auto text = read_small_file("/proc/sys/kernel/random/boot_id");
    if (!text) return {};
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return std::move(*text);
}

// The boot id once read; it is the same for every process of this boot.
const std::string& this_boot() {
    static const std::string id = boot_id();
    return id;
}

std::optional<ProcStat> stat_of(pid_t pid) {
    const auto text = read_small_file(fs::path("/proc") / std::to_string(pid) / "stat");
    return text ? parse_proc_stat(*text) : std::nullopt;
}

}  // namespace

std::string own_process_identity() {
    static std::mutex m;
    static pid_t cached_pid = 0;
    static std::string cached;
    const std::lock_guard lock(m);
    const pid_t self = ::getpid();
    if (cached_pid != self) {
        const auto st = stat_of(self);
        cached = fmt::format("{}:{}:{}", this_boot(), self, st ? st->start_ticks : 0);
        cached_pid = self;
    }
    return cached;
}

bool process_identity_alive(std::string_view identity) {
    const size_t first = identity.find(':');
    const size_t second = first == std::string_view::npos ? first : identity.find(':', first + 1);
    if (second == std::string_view::npos || this_boot().empty() || identity.substr(0, first) != this_boot())
        return false;
    const std::string_view pid_text = identity.substr(first + 1, second - first - 1);
    const std::string_view ticks_text = identity.substr(second + 1);
    int64_t pid = 0;
    uint64_t ticks = 0;
    const auto p = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    const auto t = std::from_chars(ticks_text.data(), ticks_text.data() + ticks_text.size(), ticks);
    if (p.ec != std::errc() || p.ptr != pid_text.data() + pid_text.size() || t.ec != std::errc() ||
        t.ptr != ticks_text.data() + ticks_text.size() || ticks == 0)
        return false;
    const auto guarded = guard_pid(pid);
    if (!guarded) return false;
    // A pid whose process ended may name another one since: only the start time tells them apart.
    const auto st = stat_of(*guarded);
    return st && st->state != 'Z' && st->state != 'X' && st->start_ticks == ticks;
}

bool kill_pid(int64_t pid) {
    const auto p = guard_kill_pid(pid);
    return p && ::kill(*p, SIGKILL) == 0;
}

void kill_pid_quiet(int64_t pid) { (void)kill_pid(pid); }

std::vector<uint32_t> session_members(uint32_t sid) {
    std::vector<uint32_t> out;
    if (sid == 0) return out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        uint32_t pid = 0;
        const auto [p, e] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (e != std::errc() || p != name.data() + name.size()) continue;
        const auto text = read_small_file(it->path() / "stat");
        if (!text) continue;
        const auto st = parse_proc_stat(*text);
        if (st && st->session_id == sid && st->state != 'Z' && st->state != 'X') out.push_back(pid);
    }
    return out;
}

namespace {

// Waits until none of `pids` is alive or `grace` has passed; the ones still alive.
std::vector<uint32_t> wait_gone(std::vector<uint32_t> pids, std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        std::erase_if(pids, [](uint32_t p) { return !is_process_alive(p); });
        if (pids.empty() || std::chrono::steady_clock::now() >= deadline) return pids;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool term_pid(int64_t pid) {
    const auto p = guard_kill_pid(pid);
    return p && ::kill(*p, SIGTERM) == 0;
}

}  // namespace

bool end_gently(int64_t pid, std::chrono::milliseconds grace) {
    if (!term_pid(pid)) return false;
    for (uint32_t left : wait_gone({static_cast<uint32_t>(pid)}, grace)) kill_pid_quiet(left);
    return true;
}

bool wait_process_gone(uint32_t pid, std::chrono::milliseconds within) {
    return wait_gone(std::vector<uint32_t>{pid}, within).empty();
}

std::vector<uint32_t> end_session_of_dead_leader(uint32_t leader, std::chrono::milliseconds grace) {
    if (!guard_kill_pid(leader) || is_process_alive(leader)) return {};
    std::vector<uint32_t> signalled;
    for (uint32_t pid : session_members(leader))
        if (term_pid(pid)) signalled.push_back(pid);
    for (uint32_t left : wait_gone(signalled, grace)) kill_pid_quiet(left);
    return signalled;
}

namespace {

// The target of an "exe" link of /proc without the suffix the kernel adds for a replaced file.
std::optional<std::string> read_exe_link(const fs::path& link) {
    std::error_code ec;
    std::string p = fs::read_symlink(link, ec).native();
    if (ec) return std::nullopt;
    constexpr std::string_view deleted = " (deleted)";
    if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
        p.resize(p.size() - deleted.size());
    return p;
}

}  // namespace

fs::path current_exe() { return read_exe_link("/proc/self/exe").value_or(std::string()); }

fs::path runnable_exe(const fs::path& exe) {
    std::error_code ec;
    if (exe.empty() || fs::exists(exe, ec) || exe != current_exe()) return exe;
    return "/proc/self/exe";
}

std::optional<std::string> process_exe_name(int64_t pid) {
    const auto p = guard_pid(pid);
    if (!p) return std::nullopt;
    const auto exe = read_exe_link(fs::path("/proc") / std::to_string(*p) / "exe");
    if (!exe) return std::nullopt;
    return base_name(*exe);
}

}  // namespace vyk
