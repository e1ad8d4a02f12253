// Measures vyk against baselines taken in the same run and prints one table of ratios.
// Every figure runs the real binary against a throw-away home directory on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "sys/socket_owner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Milliseconds as a double, so sub-millisecond runs keep their fraction.
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

using bench::Child;
using bench::start;

// Retries wait4 when a signal interrupts it. Returns the exit status, or -1 when the child did not
// exit normally, for example after the SIGTERM the benches send to polls.
int wait_child(pid_t pid, rusage* ru = nullptr) {
    int st = 0;
    rusage r{};
    while (wait4(pid, &st, 0, &r) < 0 && errno == EINTR) {
    }
    if (ru) *ru = r;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Wall time from before the spawn until the child is reaped, including start's write of input.
// Stdout goes to /dev/null and the exit status is ignored.
double run_once(const std::vector<std::string>& argv, const std::string* input = nullptr) {
    auto t0 = Clock::now();
    Child c = start(argv, input, false);
    wait_child(c.pid);
    return ms_since(t0);
}

// Reads one line from `fd`, buffering the rest; false at end of stream.
struct LineReader {
    // The descriptor is not owned: callers close it.
    int fd;
    std::string buf;
    bool next(std::string& line) {
        for (;;) {
            // Buffered lines are served before any new read, so two lines that arrive in one read
            // come back from two calls. The newline is dropped.
            auto nl = buf.find('\n');
            if (nl != std::string::npos) {
                line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return true;
            }
            char tmp[65536];
            ssize_t n = read(fd, tmp, sizeof tmp);
            // End of stream and read errors both end the reader; a last line without a newline is
            // never returned.
            if (n <= 0) return false;
            buf.append(tmp, static_cast<size_t>(n));
        }
    }
};

// Nearest-rank percentile of a sorted copy, at index round(p·(n−1)). For n = 200 and p = .95:
// 189.05 + 0.5 gives 189. For p = .5: 99.5 + 0.5 gives 100. p = 1.0 gives the maximum, and an
// empty vector gives 0.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// One table row. Every cell is preformatted text, and the goal is only printed: nothing checks it.
struct Row {
    std::string what, figure, baseline, ratio, goal;
};
// Filled in the order main calls the benches, which is the order of the table.
std::vector<Row> rows;

std::string f2(double v, const char* unit) {
    char b[64];
    std::snprintf(b, sizeof b, "%.2f %s", v, unit);
    return b;
}
// "0.00x" when the baseline is not positive, so there is no division by zero.
std::string ratio(double a, double b) {
    char r[32];
    std::snprintf(r, sizeof r, "%.2fx", b > 0 ? a / b : 0.0);
    return r;
}

// VYK_BENCH_VYK measures another build of vyk with the same figures (an older one, side by side).
std::string vyk_bin = std::getenv("VYK_BENCH_VYK") ? std::getenv("VYK_BENCH_VYK") : VYK_BINARY;
std::string trivial_bin = TRIVIAL_BINARY;

// The three programs take turns within each iteration, so load changes over the run reach all
// three alike. `whoami` runs in the fresh home, where no perch exists yet.
void bench_startup(int runs) {
    std::vector<double> t, v, w;
    for (int i = 0; i < runs; ++i) {
        t.push_back(run_once({trivial_bin}));
        v.push_back(run_once({vyk_bin, "--version"}));
        w.push_back(run_once({vyk_bin, "whoami"}));
    }
    rows.push_back({"start-up `vyk --version` median", f2(pct(v, .5), "ms"), f2(pct(t, .5), "ms"),
                    ratio(pct(v, .5), pct(t, .5)), "<= 1.3x"});
    rows.push_back({"start-up `vyk --version` p95", f2(pct(v, .95), "ms"), f2(pct(t, .95), "ms"),
                    ratio(pct(v, .95), pct(t, .95)), ""});
    rows.push_back({"start-up `vyk whoami` (no perch) median", f2(pct(w, .5), "ms"), f2(pct(t, .5), "ms"),
                    ratio(pct(w, .5), pct(t, .5)), "<= 1.3x"});
    rows.push_back({"start-up `vyk whoami` (no perch) p95", f2(pct(w, .95), "ms"), f2(pct(t, .95), "ms"),
                    ratio(pct(w, .95), pct(t, .95)), ""});
}

// Connects to `port` and writes one frame of `payload`; the connected socket.
int send_raw_frame(uint16_t port, const std::string& payload) {
    // The frame is a 4-byte big-endian length followed by the payload: "message 0\n" is 10 bytes,
    // so the length is 00 00 00 0a. Throws on connect or send failure. The caller owns the
    // returned socket.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    uint32_t len = htonl(static_cast<uint32_t>(payload.size()));
    std::string frame(reinterpret_cast<char*>(&len), 4);
    frame += payload;
    // MSG_NOSIGNAL makes a closed peer an error here rather than a SIGPIPE.
    if (send(c, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) throw std::runtime_error("send");
    return c;
}

// A raw loopback round trip: connect, write one frame, accept, read it.
double raw_loopback_ms(int lfd, uint16_t port, const std::string& payload) {
    // The transport baseline. The kernel completes the connection into the listen backlog before
    // accept runs, so one thread can play both ends.
    auto t0 = Clock::now();
    const int c = send_raw_frame(port, payload);
    const size_t frame_size = 4 + payload.size();
    int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    std::string got;
    char buf[4096];
    // Reads until the whole frame is in, or stops early at end of stream or on error.
    while (got.size() < frame_size) {
        ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(s);
    close(c);
    return ms_since(t0);
}

// Nothing is timed here. It consumes exactly one line of the poll's stdout, and it throws if that
// stream ends first.
void wait_online(LineReader& lr, const std::string& id) {
    // The poll is listening once a probe message comes back through it.
    std::string probe = "probe", line;
    run_once({vyk_bin, "send", id}, &probe);
    if (!lr.next(line)) throw std::runtime_error("poll ended before the probe arrived");
}

// Runs one or more statements. The error text is copied before sqlite3_free and then thrown.
void sql_exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string e = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(e);
    }
}

// The port registered for `id` in the registry of `home`.
uint16_t registered_port(const fs::path& home, const std::string& id) {
    sqlite3* db = nullptr;
    sqlite3_open((home / "vykery" / ".registry").c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    std::string address;
    if (sqlite3_step(st) == SQLITE_ROW) address = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("no registry row for " + id);
    // stoi throws on a port that is not numeric; main catches it with the other failures.
    return static_cast<uint16_t>(std::stoi(address.substr(colon + 1)));
}

void register_sink(const fs::path& home, const std::string& id, uint16_t port) {
    sqlite3* db = nullptr;
    sqlite3_open((home / "vykery" / ".registry").c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    // Points `vyk send benchsink` at this process's own listener, under this process's pid.
    sql_exec(db, "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES ('" + id + "', '127.0.0.1:" +
                     std::to_string(port) + "', " + std::to_string(getpid()) + ", 'bench')");
    sqlite3_close(db);
}

// A raw frame from this process to `port`, until the poll behind it has printed its line.
double raw_to_poll_ms(uint16_t port, const std::string& payload, LineReader& lr) {
    // Times the poll's part alone, from the written frame to its printed line, without any sender
    // start-up.
    auto t0 = Clock::now();
    const int c = send_raw_frame(port, payload);
    std::string line;
    if (!lr.next(line)) throw std::runtime_error("poll ended");
    const double ms = ms_since(t0);
    // Closed only after the line arrived, so the connection stays open while the poll handles it.
    close(c);
    return ms;
}

// `vyk send` to a listener of this process already waiting in accept: the sender's own part
// (start-up, registry row, liveness check, connect, write), until its frame is read whole.
double send_to_sink_ms(int lfd, const std::string& body) {
    // Timed until the sender closes its end, which makes the read return 0. The sender is reaped
    // after the timer stops.
    auto t0 = Clock::now();
    Child s = start({vyk_bin, "send", "benchsink"}, &body, false);
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[4096];
    while (read(c, buf, sizeof buf) > 0) {
    }
    const double ms = ms_since(t0);
    close(c);
    wait_child(s.pid);
    return ms;
}

// Needs a live poll before registered_port, because wait_online guarantees its registry row
// exists. Each message is measured five ways, and base is the trivial start-up plus a raw round
// trip summed per iteration, for example 1.20 + 0.08 = 1.28 ms.
void bench_tcp(int sends, const fs::path& home) {
    Child poll = start({vyk_bin, "poll", "tcpbench"}, nullptr, true);
    LineReader lr{poll.out, {}};
    wait_online(lr, "tcpbench");
    const uint16_t poll_port = registered_port(home, "tcpbench");
    std::vector<double> got, base, wake, raw, sender, spawn;
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a port; getsockname reads it back into `a`.
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 16);
    socklen_t al = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al);
    const uint16_t port = ntohs(a.sin_port);
    register_sink(home, "benchsink", port);
    std::string line;
    for (int i = 0; i < sends; ++i) {
        const std::string body = "message " + std::to_string(i);
        auto t0 = Clock::now();
        // End to end, from the sender's start until the poll printed the line.
        Child s = start({vyk_bin, "send", "tcpbench"}, &body, false);
        if (!lr.next(line)) throw std::runtime_error("poll ended");
        got.push_back(ms_since(t0));
        wait_child(s.pid);
        spawn.push_back(run_once({trivial_bin}));
        raw.push_back(raw_loopback_ms(lfd, port, body + "\n"));
        base.push_back(spawn.back() + raw.back());
        // The same path measured in parts: the sender alone, and the poll's wake-up and print.
        sender.push_back(send_to_sink_ms(lfd, body));
        wake.push_back(raw_to_poll_ms(poll_port, body + "\n", lr));
    }
    // The same-user check alone: one exact sock_diag lookup of a connection's socket, as the
    // listener makes for each connection it accepts and the sender for the listener it reached.
    std::vector<double> owner;
    {
        // One connection stays open while its own socket is looked up sends × 10 times, 5,000 for
        // 500 sends. cl is the client's local address and `a` is the listener's.
        const int c = send_raw_frame(port, "x\n");
        const int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        sockaddr_in cl{};
        socklen_t cl_len = sizeof cl;
        getsockname(c, reinterpret_cast<sockaddr*>(&cl), &cl_len);
        for (int i = 0; i < sends * 10; ++i) {
            auto t0 = Clock::now();
            // A false result ends the whole benchmark through main's catch.
            if (!vyk::tcp_socket_entry(cl, a)) throw std::runtime_error("owner query failed");
            owner.push_back(ms_since(t0));
        }
        close(s);
        close(c);
    }
    close(lfd);
    // The poll ends by signal, so wait_child returns -1 for it; the pipe is closed after reaping.
    kill(poll.pid, SIGTERM);
    wait_child(poll.pid);
    close(poll.out);
    rows.push_back({"send -> EVENT line over TCP p50", f2(pct(got, .5), "ms"), f2(pct(base, .5), "ms"),
                    ratio(pct(got, .5), pct(base, .5)), "<= 1.5x"});
    rows.push_back({"send -> EVENT line over TCP p99", f2(pct(got, .99), "ms"), f2(pct(base, .99), "ms"),
                    ratio(pct(got, .99), pct(base, .99)), ""});
    rows.push_back({"  part: `vyk send` until an awake listener has its frame, p50", f2(pct(sender, .5), "ms"),
                    f2(pct(base, .5), "ms"), ratio(pct(sender, .5), pct(base, .5)), "report"});
    rows.push_back({"  part: a raw frame until the poll printed its line, p50", f2(pct(wake, .5), "ms"),
                    f2(pct(raw, .5), "ms"), ratio(pct(wake, .5), pct(raw, .5)), "report"});
    rows.push_back({"  part: the baseline's start-up / raw round trip, p50", f2(pct(spawn, .5), "ms"),
                    f2(pct(raw, .5), "ms"), "-", "report"});
    // Milliseconds × 1000 give microseconds.
    rows.push_back({"  part: one owner query (two a message: sender, listener) / raw round trip, p50",
                    f2(pct(owner, .5) * 1000, "us"), f2(pct(raw, .5) * 1000, "us"),
                    ratio(pct(owner, .5), pct(raw, .5)), "report"});
}

// `vyk send` to a poll whose reader has stopped: its stdout is a pipe nobody reads, blocked by a
// line longer than the pipe holds. Timed until the sender exits (its message sent or spooled): the
// wait of every sender to a stalled poll.
void bench_stalled(int sends) {
    Child poll = start({vyk_bin, "poll", "stalled"}, nullptr, true);
    LineReader lr{poll.out, {}};
    // After this call nothing reads the poll's stdout again.
    wait_online(lr, "stalled");  // the last line we read of it
    const std::string big(1u << 20, 'x');
    // Once this 1 MiB line is written, the poll blocks writing to the unread pipe, and every later
    // send meets a stalled poll. This first send is timed apart from the others.
    const double first = run_once({vyk_bin, "send", "stalled"}, &big);
    std::vector<double> t;
    for (int i = 0; i < sends; ++i) {
        const std::string body = "to a stalled poll " + std::to_string(i);
        t.push_back(run_once({vyk_bin, "send", "stalled"}, &body));
    }
    kill(poll.pid, SIGTERM);
    wait_child(poll.pid);
    close(poll.out);
    rows.push_back({"send to a stalled poll (its reader stopped) until `vyk send` exits, p50", f2(pct(t, .5), "ms"),
                    "-", "-", "report"});
    // With p = 1.0, pct returns the largest time.
    rows.push_back({"send to a stalled poll, max of " + std::to_string(sends), f2(pct(t, 1.0), "ms"), "-", "-",
                    "report"});
    rows.push_back({"  part: the 1 MiB send whose line stalls it", f2(first, "ms"), "-", "-", "report"});
}

// system returns 0 only when the shell finds a sqlite3 command on PATH.
bool have_sqlite_shell() { return system("command -v sqlite3 >/dev/null 2>&1") == 0; }

// No poll of "sleeper" is ever started. Each send is its own process, and the whole loop is timed
// as one figure.
void bench_spooled(int sends, const fs::path& tmp) {
    auto t0 = Clock::now();
    for (int i = 0; i < sends; ++i) {
        const std::string body = "spooled " + std::to_string(i);
        run_once({vyk_bin, "send", "sleeper"}, &body);
    }
    const double vyk_ms = ms_since(t0);
    if (!have_sqlite_shell()) {
        rows.push_back({"1000 spooled sends", f2(vyk_ms, "ms"), "no sqlite3 shell", "-", "<= 1.0x"});
        return;
    }
    const std::string db = (tmp / "shell.db").string();
    // Creates, untimed, a WAL-mode table whose columns are the ones fill_spool writes.
    run_once({"/usr/bin/sqlite3", db,
              "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
              "from_id TEXT, body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT "
              "86400, delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0);"});
    t0 = Clock::now();
    // Each insert is its own sqlite3 process with its own commit, so the baseline pays a start-up
    // and a write per message as `vyk send` does.
    for (int i = 0; i < sends; ++i) {
        const std::string sql = "PRAGMA busy_timeout=5000; INSERT INTO messages (from_id, body, created_at) VALUES "
                                "(NULL, 'spooled " + std::to_string(i) + "', strftime('%s','now'));";
        run_once({"/usr/bin/sqlite3", db, sql});
    }
    const double shell_ms = ms_since(t0);
    rows.push_back({std::to_string(sends) + " spooled sends (vs sqlite3 shell inserts)", f2(vyk_ms, "ms"),
                    f2(shell_ms, "ms"), ratio(vyk_ms, shell_ms), "<= 1.0x"});
}

// The peak resident size in kB: "VmHWM:\t  5120 kB" gives 5120, since atol skips the blanks and
// stops at " kB". Returns -1 when the line or the process is gone.
long vm_hwm_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The command name may contain spaces and parentheses, so parsing starts after the last ')'. The
// text from rp + 2 begins at field 3, and fields 14 and 15 (user and system time in ticks) are
// summed: 250 ticks at 100 per second give 2.5 s.
double cpu_secs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto rp = s.rfind(')');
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


// Written by every writer of a spool once its rows are in: the hooks skip a spool without it.
void mark_spooled(const fs::path& db_path) { std::ofstream(db_path.parent_path() / ".has-messages"); }

// Copies the one row a real send created until the spool holds `n` pending rows.
void fill_spool(const fs::path& db_path, int n) {
    // Adds n − 1 pending copies of the lowest-id row, each body suffixed with its index so no two
    // match. Starting from the one row a send made, this gives n rows.
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    // IMMEDIATE takes the write lock at the start, so a concurrent writer waits through the busy
    // timeout; one commit makes all the inserts a single write.
    sql_exec(db, "BEGIN IMMEDIATE");
    for (int i = 1; i < n; ++i)
        sql_exec(db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
                     "SELECT from_id, body || ' " + std::to_string(i) + "', created_at, ttl_seconds, 0, 0 "
                     "FROM messages ORDER BY id LIMIT 1");
    sql_exec(db, "COMMIT");
    sqlite3_close(db);
    // The marker is written only after the commit, so a hook that sees it finds the rows.
    mark_spooled(db_path);
}

void bench_drain(int n, const fs::path& home, const fs::path& tmp) {
    const std::string first = "drain 0";
    // A real send creates the spool and its schema before fill_spool copies the row.
    run_once({vyk_bin, "send", "drainer"}, &first);
    const fs::path spool = home / "vykery" / "drainer" / "spool.db";
    fill_spool(spool, n);
    // The copy is taken before any poll touches the spool, so the baseline updates the same
    // pending rows.
    fs::copy_file(spool, tmp / "raw.db", fs::copy_options::overwrite_existing);

    // Timing covers the poll's start-up until its n-th printed line.
    auto t0 = Clock::now();
    Child poll = start({vyk_bin, "poll", "drainer"}, nullptr, true);
    LineReader lr{poll.out, {}};
    std::string line;
    int seen = 0;
    while (seen < n && lr.next(line)) ++seen;
    const double drain_ms = ms_since(t0);
    // Read while the poll is still alive; afterwards its status file is gone.
    const long hwm = vm_hwm_kb(poll.pid);

    // Idle cost of the same poll, now waiting with nothing to deliver.
    const int idle_secs = std::getenv("BENCH_IDLE_SECS") ? std::atoi(std::getenv("BENCH_IDLE_SECS")) : 30;
    // idle_secs defaults to 30, or comes from BENCH_IDLE_SECS. The row reports CPU per second of
    // sleep: 0.015 s over 30 s is 0.05 % of a core.
    const double c0 = cpu_secs(poll.pid);
    std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
    const double idle_cpu = cpu_secs(poll.pid) - c0;
    kill(poll.pid, SIGTERM);
    wait_child(poll.pid);
    close(poll.out);

    sqlite3* db = nullptr;
    sqlite3_open((tmp / "raw.db").c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    t0 = Clock::now();
    // The baseline marks every pending row of the copy delivered in one transaction.
    sql_exec(db, "BEGIN IMMEDIATE; UPDATE messages SET delivered = 1 WHERE delivered = 0; COMMIT");
    const double raw_ms = ms_since(t0);
    sqlite3_close(db);

    char per_sec[64];
    // 10,000 messages in 2,500 ms give 4,000 msg/s. The count uses seen, which is less than n if
    // the poll's output ended early.
    std::snprintf(per_sec, sizeof per_sec, " (%.0f msg/s)", seen / (drain_ms / 1000.0));
    rows.push_back({"drain " + std::to_string(seen) + " spooled messages" + per_sec, f2(drain_ms, "ms"),
                    f2(raw_ms, "ms"), ratio(drain_ms, raw_ms), "report"});
    rows.push_back({"idle streaming poll CPU over " + std::to_string(idle_secs) + " s",
                    f2(100.0 * idle_cpu / idle_secs, "% core"), "-", "-", "< 0.1 %"});
    rows.push_back({"poll peak RSS after " + std::to_string(seen) + " deliveries", f2(hwm / 1024.0, "MiB"), "-", "-",
                    "report"});
}

// `vyk poll ID` started while a poll of ID listens: timed from its start until it is listening
// (a probe sent after it came back through it) and the poll it replaced has ended.
void bench_restart(int restarts) {
    // The timed part needs the new poll to start, the previous one to end, and a probe to come
    // back through the new one, in that order.
    Child older = start({vyk_bin, "poll", "restarted", "--setup"}, nullptr, true);
    LineReader older_lines{older.out, {}};
    wait_online(older_lines, "restarted");
    std::vector<double> t;
    for (int i = 0; i < restarts; ++i) {
        auto t0 = Clock::now();
        Child newer = start({vyk_bin, "poll", "restarted"}, nullptr, true);
        LineReader newer_lines{newer.out, {}};
        wait_child(older.pid);
        wait_online(newer_lines, "restarted");
        t.push_back(ms_since(t0));
        close(older.out);
        // The newer poll's pipe is now held as older and closed on a later turn. Its reader moves
        // too, keeping any buffered text.
        older = newer;
        older_lines = std::move(newer_lines);
    }
    kill(older.pid, SIGTERM);
    wait_child(older.pid);
    close(older.out);
    rows.push_back({"restart: `vyk poll` until it listens, the one it replaced ended, p50", f2(pct(t, .5), "ms"),
                    "-", "-", "report"});
    rows.push_back({"restart p95", f2(pct(t, .95), "ms"), "-", "-", ""});
}

void bench_big_send() {
    const std::string body(16u << 20, 'x');
    // Peak RSS of the sending process alone, taken from wait4. The label notes a failing exit
    // instead of dropping the row.
    Child c = start({vyk_bin, "send", "bigspool"}, &body, false);
    rusage ru{};
    const int rc = wait_child(c.pid, &ru);
    rows.push_back({"`vyk send` of a 16 MiB body: peak RSS" + std::string(rc == 0 ? "" : " (send failed)"),
                    f2(ru.ru_maxrss / 1024.0, "MiB"), "-", "-", "report"});
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // Parent folders are created and any old content is truncated.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A perch record as a listener writes it; `ready` adds the marker.
void bench_perch(const fs::path& home, const std::string& id, const std::string& state, long pid, long parent,
                 bool ready) {
    // Without a positive parent the parent_pid field is left out; without ready no marker file is
    // written.
    std::string rec = "{\"vyk_id\":\"" + id + "\",\"started\":\"2026-01-01 00:00:00 PT\",\"mode\":\"listen\",\"pid\":" +
                      std::to_string(pid) + ",\"session_id\":\"s-" + id + "\",\"state\":\"" + state + "\"";
    if (parent > 0) rec += ",\"parent_pid\":" + std::to_string(parent);
    rec += ",\"cwd\":\"/work/p\"}";
    write_text(home / "vykery" / id / "info.json", rec);
    if (ready) write_text(home / "vykery" / id / "ready", "");
}

// The two hooks the host runs most: SessionStart of a fresh user session in a home holding other
// sessions' perches (auto-pick line and the resume walk), and PreToolUse with messages pending.
void bench_hooks(int runs, const fs::path& home, const fs::path& tmp) {
    const long me = getpid();
    // 30 listeners, 5 old perches with no ready marker, 4 psyche perches, and benchself make the
    // 40 perches the row names.
    for (int i = 0; i < 30; ++i) bench_perch(home, "other" + std::to_string(i), "listener", me, 999999, true);
    for (int i = 0; i < 5; ++i) bench_perch(home, "old" + std::to_string(i), "listener", 2147483647, me, false);
    for (int i = 0; i < 4; ++i) bench_perch(home, "other" + std::to_string(i) + "-psyche", "psyche", me, 999999, true);
    const fs::path proj = tmp / "proj";
    write_text(proj / ".claude" / "LIVE_AGENT_IDS.json",
               "{\"version\":2,\"ids\":[{\"id\":\"other1\",\"last_active\":\"2026-01-01T00:00:00Z\"},"
               "{\"id\":\"old1\",\"last_active\":\"2026-01-02T00:00:00Z\"},"
               "{\"id\":\"old2\",\"last_active\":\"2026-01-03T00:00:00Z\"}],\"last_used\":\"\"}");
    const fs::path old_cwd = fs::current_path();
    // The hooks run in proj, with its ids file, and with the env-file variable pointing into tmp;
    // both are restored after the loops.
    fs::current_path(proj);
    setenv("CLAUDE_ENV_FILE", (tmp / "session-env.sh").c_str(), 1);
    const std::string start_input =
        "{\"session_id\":\"8c1f0b2e-3d4a-4b5c-9d6e-7f8091a2b3c4\",\"transcript_path\":\"/c/p.jsonl\",\"cwd\":\"/work/p\","
        "\"hook_event_name\":\"SessionStart\",\"source\":\"startup\"}\n";

    // This session's own perch, with messages waiting in its spool.
    bench_perch(home, "benchself", "listener", me, me, true);
    const std::string probe = "probe";
    // Creates the spool that fill_spool later copies from.
    run_once({vyk_bin, "send", "benchself"}, &probe);  // creates the spool
    const std::string check_input =
        "{\"session_id\":\"s-benchself\",\"hook_event_name\":\"PreToolUse\",\"tool_name\":\"Bash\","
        "\"tool_input\":{\"command\":\"ls\"}}\n";
    const fs::path spool = home / "vykery" / "benchself" / "spool.db";

    const std::string prompt_input =
        "{\"session_id\":\"s-benchself\",\"hook_event_name\":\"UserPromptSubmit\",\"prompt\":\"go on\"}\n";
    write_text(home / "primer-shown", "");  // a machine that has seen the primer
    // Run once, untimed, before the loop.
    run_once({vyk_bin, "hook-prompt"}, &prompt_input);  // records the version, silently, once

    std::vector<double> t, s, c, e, pc, pe;
    for (int i = 0; i < runs; ++i) {
        t.push_back(run_once({trivial_bin}));
        // The own perch goes while SessionStart runs: a fresh user session has none yet.
        fs::rename(home / "vykery" / "benchself", tmp / "benchself-aside");
        // benchself is renamed aside during this run and renamed back right after, since a fresh
        // session has no perch yet.
        s.push_back(run_once({vyk_bin, "plugin-session-start"}, &start_input));
        fs::rename(tmp / "benchself-aside", home / "vykery" / "benchself");
        // Adds five pending rows for the first hook-check to find.
        fill_spool(spool, 6);  // five more rows, pending
        c.push_back(run_once({vyk_bin, "hook-check"}, &check_input));
        // Relies on the previous run having dealt with the pending rows, so this one finds nothing
        // new.
        e.push_back(run_once({vyk_bin, "hook-check"}, &check_input));  // the usual case: nothing new
        fill_spool(spool, 6);
        pc.push_back(run_once({vyk_bin, "hook-prompt"}, &prompt_input));
        pe.push_back(run_once({vyk_bin, "hook-prompt"}, &prompt_input));
    }
    // The host's input for a Write of 8 MiB: read and scanned once, its tool input never built.
    const std::string write_input = "{\"session_id\":\"s-benchself\",\"hook_event_name\":\"PreToolUse\","
                                    "\"tool_name\":\"Write\",\"tool_input\":{\"content\":\"" +
                                    std::string(8u << 20, 'A') + "\"}}\n";
    // The body is 8 << 20 = 8,388,608 bytes of 'A', run at most 20 times.
    std::vector<double> w;
    for (int i = 0; i < std::min(runs, 20); ++i) w.push_back(run_once({vyk_bin, "hook-check"}, &write_input));
    // A backlog far larger than one block holds: each hook reads only the rows it shows.
    {
        sqlite3* db = nullptr;
        sqlite3_open(spool.c_str(), &db);
        sqlite3_busy_timeout(db, 5000);
        // Adds 20,000 rows. Each body is the row number, a space and the 2,000 hex characters of
        // 1,000 zero bytes, about 2 KB.
        sql_exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                     "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
                     "SELECT 'bob', i || ' ' || hex(zeroblob(1000)), strftime('%s','now'), 0, 0, 0 FROM n");
        sqlite3_close(db);
        mark_spooled(spool);
    }
    std::vector<double> b;
    for (int i = 0; i < runs; ++i) b.push_back(run_once({vyk_bin, "hook-check"}, &check_input));
    // Removing the spool and its -wal and -shm files leaves the next phase without one until its
    // send recreates it.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(spool.string() + suffix);

    // A thousand perches on the machine: the session's perch is found without reading theirs.
    for (int i = 40; i < 1000; ++i) bench_perch(home, "many" + std::to_string(i), "listener", me, 999999, true);
    // The loop above added perches many40 to many999, 960 of them, for 1,000 with the 40. This
    // send recreates the spool, and one untimed hook-check follows.
    run_once({vyk_bin, "send", "benchself"}, &probe);
    run_once({vyk_bin, "hook-check"}, &check_input);
    std::vector<double> t2, me1, mc1;
    for (int i = 0; i < runs; ++i) {
        // This phase has its own trivial baseline, taken in the same iterations.
        t2.push_back(run_once({trivial_bin}));
        fill_spool(spool, 6);
        mc1.push_back(run_once({vyk_bin, "hook-check"}, &check_input));
        me1.push_back(run_once({vyk_bin, "hook-check"}, &check_input));
    }
    unsetenv("CLAUDE_ENV_FILE");
    fs::current_path(old_cwd);
    // Pushes a median row carrying the goal and a p95 row without one.
    const auto row = [&](const std::string& what, const std::vector<double>& v, const std::vector<double>& base,
                         const char* goal) {
        rows.push_back({what + " median", f2(pct(v, .5), "ms"), f2(pct(base, .5), "ms"),
                        ratio(pct(v, .5), pct(base, .5)), goal});
        rows.push_back({what + " p95", f2(pct(v, .95), "ms"), f2(pct(base, .95), "ms"),
                        ratio(pct(v, .95), pct(base, .95)), ""});
    };
    row("hook `plugin-session-start` (40 perches, auto-pick)", s, t, "<= 2.0x");
    row("hook `hook-check` (nothing pending)", e, t, "<= 1.5x");
    row("hook `hook-check` (5 pending messages)", c, t, "<= 2.0x");
    row("hook `hook-prompt` (nothing pending)", pe, t, "report");
    row("hook `hook-prompt` (5 pending messages)", pc, t, "report");
    rows.push_back({"hook `hook-check` (8 MiB Write input) median", f2(pct(w, .5), "ms"), f2(pct(t, .5), "ms"),
                    ratio(pct(w, .5), pct(t, .5)), "report"});
    rows.push_back({"hook `hook-check` (20,000 pending 2 KB messages) median", f2(pct(b, .5), "ms"),
                    f2(pct(t, .5), "ms"), ratio(pct(b, .5), pct(t, .5)), "report"});
    row("hook `hook-check` (1,000 perches, nothing pending)", me1, t2, "as with 40");
    row("hook `hook-check` (1,000 perches, 5 pending)", mc1, t2, "as with 40");
}

}  // namespace

int main(int argc, char** argv) {
    int startup_runs = 200, tcp_sends = 500, spooled = 1000, drain = 10000, stalled = 10, restarts = 30;
    // Only the first argument is looked at.
    if (argc > 1 && std::string(argv[1]) == "--quick")
        startup_runs = 20, tcp_sends = 50, spooled = 100, drain = 1000, stalled = 3, restarts = 5;
    // A child that exits before reading its input, or a peer that closes a socket, then produces a
    // write error rather than killing the benchmark.
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/vyk-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path tmp = tmpl, home = tmp / "home";
    // Every vyk run uses the throw-away home, and the unset variables keep the caller's session
    // and tracing out of the figures.
    setenv("QEL_HOME", home.c_str(), 1);
    setenv("HOME", tmp.c_str(), 1);
    unsetenv("VYK_SESSION_ID");
    unsetenv("QEL_TRACE");
    try {
        // Each bench runs in the home the earlier ones left, and the table rows follow this order.
        bench_startup(startup_runs);
        bench_hooks(startup_runs, home, tmp);
        bench_tcp(tcp_sends, home);
        bench_stalled(stalled);
        bench_spooled(spooled, tmp);
        bench_drain(drain, home, tmp);
        bench_restart(restarts);
        bench_big_send();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        // On failure only the error is printed; the collected rows are dropped.
        fs::remove_all(tmp);
        return 1;
    }
    fs::remove_all(tmp);
    std::printf("| measure | vyk | baseline | ratio | goal |\n|---|---|---|---|---|\n");
    for (auto& r : rows)
        std::printf("| %s | %s | %s | %s | %s |\n", r.what.c_str(), r.figure.c_str(), r.baseline.c_str(),
                    r.ratio.c_str(), r.goal.c_str());
    return 0;
}
