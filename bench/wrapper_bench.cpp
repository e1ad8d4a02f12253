// Measures a running psyche wrapper against the fake host program: its idle CPU, the time from
// `vyk send` to the start of the resume that feeds the message to the host (beside send to EVENT
// line of a plain streaming poll, in the same run), its memory after many messages, and the Spine
// and Touch that watch it: their idle CPU and the time a killed wrapper takes to come back.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sets up a throwaway tree under /tmp, points HOME, QEL_HOME and PATH at it so `vyk` runs the fake
// host as `claude`, and then measures in fixed phases: the idle wrapper, timed sends, bulk
// spooling, a baseline poll, and the supervisor pair. Progress of the wrapper is judged only from
// the outside, by counting "ready file exists: true" lines in its log (one per pass), by the fake
// host's calls.jsonl, and by CPU ticks and memory read from /proc. The Bench wrapper is stopped
// before the baseline and supervisor phases; the latter gets its wrapper through `live start`
// instead. Each phase appends a label/figure pair, printed as a Markdown table only if every phase
// succeeds; any exception removes the tree and exits 1.
const std::string vyk_bin = VYK_BINARY;

// Realtime rather than steady clock, because the result is subtracted from the t_ns the fake host
// logs from its own process, which the send loop notes is wall clock.
int64_t wall_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

using bench::Child;

// `input` on stdin (then closed), stdout captured when asked.
Child start(const std::vector<std::string>& argv, const std::string& input, bool capture_out) {
    return bench::start(argv, &input, capture_out);
}

// Retries only on EINTR; any other waitpid error ends the loop, and the exit status is discarded.
void reap(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

// A missing or unreadable file yields an empty string, which the callers read as "not there yet"
// (cpu_secs gives 0, read_pid gives -1).
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Restarting the search at i + 1 counts overlapping matches, e.g. "aa" occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t i = text.find(needle); i != std::string::npos; i = text.find(needle, i + 1)) ++n;
    return n;
}

// Polls every 1 ms; the final check after the deadline lets a condition that turned true during
// the last sleep still count, and a zero limit still checks once.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

// The command name in parentheses may itself hold spaces or ')', so fields are parsed after the
// last ')'; rp + 2 is field 3 (state), and fields 14 and 15 are user and system ticks, e.g. 30 +
// 20 ticks at 100 per second give 0.5 s.
double cpu_secs(pid_t pid) {
    const std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto rp = s.rfind(')');
    if (rp == std::string::npos) return 0;
    std::istringstream f(s.substr(rp + 2));
    std::string tok;
    unsigned long long ut = 0, st = 0;
    for (int field = 3; f >> tok; ++field) {
        if (field == 14) ut = std::stoull(tok);
        if (field == 15) {
            st = std::stoull(tok);
            break;
        }
    }
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `key` includes its colon, e.g. "VmRSS:"; atol skips the padding and stops at " kB", so the
// result is in KiB, or -1 if the key or process is gone.
long status_kb(pid_t pid, const char* key) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// The wrapper's inner poll: its child whose command line runs "poll".
pid_t inner_poll(pid_t wrapper) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Only numeric /proc entries are processes; this skips "self", "sys" and the like.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = slurp(e.path() / "stat");
        const auto rp = stat.rfind(')');
        if (rp == std::string::npos) continue;
        std::istringstream f(stat.substr(rp + 2));
        char state = 0;
        long ppid = 0;
        f >> state >> ppid;
        // Zombies are skipped so an exited but unreaped poll is not taken for the live one.
        if (ppid != wrapper || state == 'Z') continue;
        const std::string cmd = slurp(e.path() / "cmdline");
        // cmdline is NUL-separated and the literal keeps both NULs by its explicit length, so
        // "poll" must be a whole argument after argv[0].
        if (cmd.find(std::string("\0poll\0", 6)) != std::string::npos) return std::stoi(name);
    }
    return -1;
}

// Sorts a copy and picks the rounded index p·(n−1): for 200 samples, p = .5 gives index 100 and p
// = .99 gives 197.01 + 0.5 → 197.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Paths are filled in by main before any member is used; `wrapper` stays -1 until start_wrapper
// launches it.
struct Bench {
    fs::path tmp, home, fake, perch;
    pid_t wrapper = -1;

    fs::path log() const { return perch / "wrapper.log"; }
    std::string calls() const { return slurp(fake / "calls.jsonl"); }
    // Rereads the whole log on every call; each marker line is one pass of the wrapper.
    size_t passes() const { return count_of(slurp(log()), "] ready file exists: true"); }

    // The psyche's perch gets an info.json and a ready file before launch; then it waits up to 20
    // s for the first pass and 5 s for an inner poll, throwing otherwise.
    void start_wrapper(const std::string& period) {
        fs::create_directories(perch);
        std::ofstream(perch / "info.json") << R"({"vyk_id":"quarn-psyche","started":"x","mode":"listen","pid":1,)"
                                           << R"("session_id":"s","state":"psyche"})";
        std::ofstream(perch / "ready");
        wrapper = start({vyk_bin, "_psyche-wrapper", "quarn", period, "1", "quarn-psyche-1-00-00"}, "", false).pid;
        if (!wait_until([&] { return passes() >= 1; }, 20s)) throw std::runtime_error("the wrapper did not start");
        if (!wait_until([&] { return inner_poll(wrapper) > 0; }, 5s)) throw std::runtime_error("no inner poll");
    }

    // Waits until the wrapper is in pass `n` and its inner poll has had time to bind.
    void wait_pass(size_t n) {
        if (!wait_until([&] { return passes() >= n; }, 30s)) throw std::runtime_error("the wrapper stalled");
        // A fixed sleep, not a check, so every latency sample begins at least this long after the
        // pass was seen.
        std::this_thread::sleep_for(30ms);
    }

    // Blocks with no timeout until the wrapper exits after SIGTERM.
    void stop_wrapper() {
        kill(wrapper, SIGTERM);
        reap(wrapper);
    }
};

// All inserts go in one transaction; BEGIN IMMEDIATE takes the write lock up front, and the 5 s
// busy timeout lets it wait while the running wrapper holds the database.
void spool_more(const fs::path& db_path, int n) {
    sqlite3* db = nullptr;
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("spool");
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    std::string sql = "BEGIN IMMEDIATE;";
    for (int i = 0; i < n; ++i)
        sql += "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) VALUES ('alice', "
               "'bulk " + std::to_string(i) + "', strftime('%s','now'), 0, 0, 0);";
    sql += "COMMIT;";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string e = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(e);
    }
    sqlite3_close(db);
}

// Any non-digit, including a trailing newline, gives -1, as does an empty or missing file.
pid_t read_pid(const fs::path& file) {
    const std::string text = slurp(file);
    return text.empty() || text.find_first_not_of("0123456789") != std::string::npos ? -1 : std::stoi(text);
}

// True only for a live, non-zombie process whose argv holds "_psyche-wrapper" followed by "quarn"
// as separate arguments, so a reused pid of another program does not count.
bool runs_wrapper(pid_t pid) {
    if (pid <= 0) return false;
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto rp = stat.rfind(')');
    if (rp == std::string::npos || rp + 2 >= stat.size() || stat[rp + 2] == 'Z') return false;
    const std::string nul(1, '\0');
    return slurp("/proc/" + std::to_string(pid) + "/cmdline").find(nul + "_psyche-wrapper" + nul + "quarn" + nul) !=
           std::string::npos;
}

// The Spine and Touch of "quarn" watching a wrapper started by `live start`: their idle CPU, and
// the time from a SIGKILL of the wrapper to its restarted successor running.
void supervisor_rows(const Bench& b, int idle_secs, int kills, std::vector<std::pair<std::string, std::string>>& rows) {
    const fs::path vykery = b.home / "vykery", proj = b.tmp / "proj", pid_file = vykery / ".psyche-wrapper-quarn.pid";
    fs::create_directories(proj);
    fs::current_path(proj);  // the agent-id list of `live start` goes here
    fs::create_directories(vykery / "quarn");
    // Self, alive without a process check: the restarted wrappers must not take it for gone.
    std::ofstream(vykery / "quarn" / "info.json") << R"({"vyk_id":"quarn","started":"x","mode":"listen","pid":"BUSY",)"
                                                  << R"("session_id":"s","state":"live"})";
    std::ofstream(vykery / "quarn" / "ready");
    // Runs a command with no stdin and captured stdout, reads it to EOF, then reaps it and returns
    // the text.
    const auto run = [&](const std::vector<std::string>& argv) {
        Child c = bench::start(argv, nullptr, true);
        std::string out;
        char tmp[4096];
        for (ssize_t n; (n = read(c.out, tmp, sizeof tmp)) > 0;) out.append(tmp, static_cast<size_t>(n));
        reap(c.pid);
        return out;
    };
    // The later steps expect this to leave a wrapper whose pid is in pid_file.
    run({vyk_bin, "live", "start", "quarn", "--period", "3600"});
    // Throws with the raw output unless both pids are parsed from the expected sentence.
    const auto boot = [&] {
        const std::string out = run({vyk_bin, "live", "boot-spine", "quarn"});
        pid_t spine = -1, touch = -1;
        if (std::sscanf(out.c_str(), "Started Spine quarn-spine (pid %d) and Touch quarn-touch (pid %d)", &spine, &touch) != 2)
            throw std::runtime_error("boot-spine: " + out);
        return std::make_pair(spine, touch);
    };
    auto [spine, touch] = boot();
    // Whatever happens below, nothing of ours outlives the benchmark.
    struct Ender {
        // Held by reference, so the destructor sees the Spine that later boots rebind, not the
        // first one.
        const pid_t& spine;
        const fs::path& pid_file;
        ~Ender() {
            kill(spine, SIGTERM);
            const pid_t w = read_pid(pid_file);
            if (runs_wrapper(w)) kill(w, SIGTERM);
            // Waits up to 20 s for both to be gone; a timeout is ignored.
            wait_until([&] { return kill(spine, 0) != 0 && !runs_wrapper(w); }, 20s);
        }
    } ender{spine, pid_file};
    // Settling time, so startup CPU of the Spine and Touch is not sampled.
    std::this_thread::sleep_for(3s);
    const double s0 = cpu_secs(spine), t0 = cpu_secs(touch);
    std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
    const double sc = cpu_secs(spine) - s0, tc = cpu_secs(touch) - t0;
    char buf[160];
    // E.g. 0.015 s of combined CPU over 30 s prints 0.050 % core.
    std::snprintf(buf, sizeof buf, "%.3f %% core (Spine %.3f %%, Touch %.3f %%; goal < 0.1 %%)",
                  100.0 * (sc + tc) / idle_secs, 100.0 * sc / idle_secs, 100.0 * tc / idle_secs);
    rows.emplace_back("idle Spine + Touch: CPU over " + std::to_string(idle_secs) + " s", buf);

    std::vector<double> restart_ms;
    const fs::path log = b.home / "vykery" / "quarn-psyche" / "wrapper.log";
    for (int i = 0; i < kills; ++i) {
        if (i > 0) {
            // Only a first restart is immediate (then 10 s, 60 s): each kill gets a fresh record.
            run({vyk_bin, "stop", "quarn-spine"});
            if (!wait_until([&] { return kill(spine, 0) != 0; }, 10s)) throw std::runtime_error("the Spine did not stop");
            fs::remove(vykery / "quarn-spine" / "restarts.json");
            // std::tie writes into the structured bindings, which the Ender's reference follows.
            std::tie(spine, touch) = boot();
        }
        // The pass count is taken before the kill so the later wait can demand a pass by the
        // successor.
        const pid_t w = read_pid(pid_file);
        const size_t passes = count_of(slurp(log), "] ready file exists: true");
        if (!runs_wrapper(w)) throw std::runtime_error("no wrapper runs");
        // Kills at different moments of the Touch's 2 s scan, which a restart otherwise lines up.
        std::this_thread::sleep_for(std::chrono::milliseconds(400 * (i % 5)));
        const auto k0 = Clock::now();
        kill(w, SIGKILL);
        // Success needs a pid different from the killed one that also runs a wrapper; a stale file
        // still naming the dead pid does not count.
        if (!wait_until([&] { const pid_t n = read_pid(pid_file); return n != w && runs_wrapper(n); }, 30s))
            throw std::runtime_error("the wrapper was not restarted");
        restart_ms.push_back(ms_since(k0));
        // Waits for a fresh pass so the next kill starts from a working wrapper.
        if (!wait_until([&] { return count_of(slurp(log), "] ready file exists: true") > passes; }, 30s))
            throw std::runtime_error("the restarted wrapper stalled");
    }
    std::snprintf(buf, sizeof buf, "median %.2f s, max %.2f s over %d kills (expected 2-4.5 s)", pct(restart_ms, .5) / 1000,
                  *std::max_element(restart_ms.begin(), restart_ms.end()) / 1000, kills);
    rows.emplace_back("SIGKILL of a watched wrapper -> restarted wrapper runs", buf);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    // Quick mode: 5 s idle windows, 20 timed sends, 100 messages in all; otherwise 30 s, 200 and
    // 1000.
    const int idle_secs = quick ? 5 : 30, sends = quick ? 20 : 200, bulk = quick ? 100 : 1000;
    // A write to a pipe whose reader is gone then fails with EPIPE instead of ending the bench.
    signal(SIGPIPE, SIG_IGN);
    // mkdtemp replaces the XXXXXX in this buffer in place, so tmpl then names the new directory.
    char tmpl[] = "/tmp/vyk-wrapper-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    Bench b;
    b.tmp = tmpl;
    b.home = b.tmp / "home";
    b.fake = b.tmp / "fake";
    b.perch = b.home / "vykery" / "quarn-psyche";
    fs::create_directories(b.fake);
    fs::create_directories(b.tmp / "bin");
    fs::create_symlink(FAKE_CLAUDE_BINARY, b.tmp / "bin" / "claude");
    setenv("QEL_HOME", b.home.c_str(), 1);
    setenv("HOME", b.tmp.c_str(), 1);
    setenv("CLAUDE_CONFIG_DIR", (b.tmp / "cfg").c_str(), 1);
    setenv("FAKE_CLAUDE_DIR", b.fake.c_str(), 1);
    // Prepended, so the fake `claude` is found before any real one.
    setenv("PATH", ((b.tmp / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    unsetenv("VYK_SESSION_ID");
    unsetenv("QEL_TRACE");

    std::vector<std::pair<std::string, std::string>> rows;
    char buf[160];
    try {
        b.start_wrapper("3600");
        // Idle: the wrapper and its inner poll, both waiting out a long pulse period.
        std::this_thread::sleep_for(1s);
        const pid_t poll = inner_poll(b.wrapper);
        const double w0 = cpu_secs(b.wrapper), p0 = cpu_secs(poll);
        std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
        const double w = cpu_secs(b.wrapper) - w0, pl = cpu_secs(poll) - p0;
        // A new inner poll would make the CPU delta mix two processes.
        if (inner_poll(b.wrapper) != poll) throw std::runtime_error("the inner poll changed while idle");
        std::snprintf(buf, sizeof buf, "%.2f %% core (wrapper %.2f %%, inner poll %.2f %%; goal < 0.5 %%)",
                      100.0 * (w + pl) / idle_secs, 100.0 * w / idle_secs, 100.0 * pl / idle_secs);
        rows.emplace_back("idle psyche, period 3600: CPU over " + std::to_string(idle_secs) + " s", buf);

        // send -> resume start: the fake host logs when it starts (its t_ns, wall clock).
        std::vector<double> lat;
        long rss_100 = -1;
        for (int i = 0; i < sends; ++i) {
            // Waiting for pass i + 1 means each message lands in a fresh pass; i = 0 needs only
            // the pass start_wrapper already saw.
            b.wait_pass(static_cast<size_t>(i) + 1);
            // The "-end" suffix keeps "msg-1-end" from matching inside "msg-10-end".
            const std::string body = "msg-" + std::to_string(i) + "-end";
            const int64_t t0 = wall_ns();
            const Child s = start({vyk_bin, "send", "quarn-psyche", "alice"}, body + "\n", false);
            std::string hit;
            if (!wait_until(
                    [&] {
                        const std::string c = b.calls();
                        const size_t at = c.find(body);
                        if (at == std::string::npos) return false;
                        // On the first line rfind gives npos, and npos + 1 wraps to 0, the start
                        // of the text.
                        const size_t line = c.rfind('\n', at) + 1;
                        hit = c.substr(line, c.find('\n', at) - line);
                        return true;
                    },
                    30s))
                throw std::runtime_error("message " + std::to_string(i) + " never reached the host");
            reap(s.pid);
            const size_t t = hit.find("\"t_ns\":");
            // t + 7 skips the seven characters of "t_ns": and stoll stops at the first non-digit;
            // the difference in ns becomes ms.
            lat.push_back(static_cast<double>(std::stoll(hit.substr(t + 7)) - t0) / 1e6);
            // Taken at message 100, or at the last message when fewer are sent (20 in quick mode).
            if (i + 1 == std::min(100, sends)) rss_100 = status_kb(b.wrapper, "VmRSS:");
        }

        // More messages straight into the spool, fed one per pass.
        spool_more(b.perch / "spool.db", bulk - sends);
        if (!wait_until([&] { return count_of(b.calls(), "\"kind\":\"resume\"") >= static_cast<size_t>(bulk); }, 600s))
            throw std::runtime_error("bulk messages were not all resumed");
        // VmHWM is the wrapper's peak resident size, VmRSS its current one.
        const long rss_bulk = status_kb(b.wrapper, "VmRSS:"), hwm = status_kb(b.wrapper, "VmHWM:");
        b.stop_wrapper();

        // Baseline: send -> EVENT line of a plain streaming poll, same machine, same run.
        std::vector<double> base;
        Child p = start({vyk_bin, "poll", "basebench"}, "", true);
        std::string pending;
        // Drops one complete line from `pending`, reading more as needed; false on EOF or read
        // error.
        const auto next_line = [&] {
            for (;;) {
                const size_t nl = pending.find('\n');
                if (nl != std::string::npos) {
                    pending.erase(0, nl + 1);
                    return true;
                }
                char tmp[4096];
                const ssize_t n = read(p.out, tmp, sizeof tmp);
                if (n <= 0) return false;
                pending.append(tmp, static_cast<size_t>(n));
            }
        };
        // The probe's line is consumed first, so timing starts with the poll known to be
        // streaming.
        reap(start({vyk_bin, "send", "basebench"}, "probe\n", false).pid);
        if (!next_line()) throw std::runtime_error("baseline poll ended");
        for (int i = 0; i < sends; ++i) {
            // Steady clock here, since both ends of this interval are measured in this process.
            const auto t0 = Clock::now();
            const Child s = start({vyk_bin, "send", "basebench", "alice"}, "m\n", false);
            if (!next_line()) throw std::runtime_error("baseline poll ended");
            base.push_back(ms_since(t0));
            reap(s.pid);
        }
        kill(p.pid, SIGTERM);
        reap(p.pid);

        std::snprintf(buf, sizeof buf, "p50 %.2f ms, p99 %.2f ms (send -> EVENT line: p50 %.2f ms, p99 %.2f ms)",
                      pct(lat, .5), pct(lat, .99), pct(base, .5), pct(base, .99));
        rows.emplace_back("`vyk send` -> resume start over " + std::to_string(sends), buf);
        std::snprintf(buf, sizeof buf, "%.2f MiB", rss_100 / 1024.0);
        rows.emplace_back("wrapper RSS after 100 messages", buf);
        std::snprintf(buf, sizeof buf, "%.2f MiB (peak %.2f MiB)", rss_bulk / 1024.0, hwm / 1024.0);
        rows.emplace_back("wrapper RSS after " + std::to_string(bulk) + " messages", buf);
        // Runs after the Bench wrapper is stopped, with 2 kills in quick mode and 5 otherwise.
        supervisor_rows(b, idle_secs, quick ? 2 : 5, rows);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wrapper bench failed: %s\n", e.what());
        if (b.wrapper > 0) b.stop_wrapper();
        // The temp tree is removed on failure too before exiting 1.
        fs::remove_all(b.tmp);
        return 1;
    }
    fs::remove_all(b.tmp);
    // The table is printed only after cleanup, and only when no phase threw.
    std::printf("| wrapper measure | figure |\n|---|---|\n");
    for (const auto& [what, figure] : rows) std::printf("| %s | %s |\n", what.c_str(), figure.c_str());
    return 0;
}
