// What the look at the home costs a hook, side by side for several builds of vyk: `hook-check` in
// a home closed to others, in a shared (sticky) home of ours, in a closed home 87 folders deep and
// under 2, 12 and 40 folders of the user's private group (0775, each judged by its group's members),
// under 3 such folders with a 10,000- and a 100,000-line /etc/group (bound over the machine's in a
// mount namespace of the bench's own: root only, the rows are left out otherwise), and the first
// command (`hook-check`) in a home of 1,000 perches that an older build left open to all (folders
// 0777, files 0666), which it closes. Each round runs every build once per measure in
// a shuffled order, each build in a home of its own; medians over the rounds, and the system calls
// of one run of each (strace -c -f, when strace is there).
//
// Usage: home_bench [--quick] [name=path-to-vyk ...]; this build is always measured, as "this".
// Timing goals stay here: no test asserts a time.
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Build {
    std::string name, exe;
};

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A perch record as a listener writes it, and its "ready" marker.
void perch(const fs::path& home, const std::string& id, long pid) {
    write_text(home / "vykery" / id / "info.json",
               "{\"vyk_id\":\"" + id + "\",\"started\":\"2026-01-01 00:00:00 PT\",\"mode\":\"listen\",\"pid\":" +
                   std::to_string(pid) + ",\"session_id\":\"s-" + id + "\",\"state\":\"listener\",\"parent_pid\":" +
                   std::to_string(pid) + ",\"cwd\":\"/work/p\"}");
    write_text(home / "vykery" / id / "ready", "");
}

const std::string kCheckInput =
    "{\"session_id\":\"s-benchself\",\"hook_event_name\":\"PreToolUse\",\"tool_name\":\"Bash\","
    "\"tool_input\":{\"command\":\"ls\"}}\n";

int wait_for(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One `hook-check` of `exe` in `home`: its wall time in ms.
double hook_check_ms(const std::string& exe, const fs::path& home) {
    setenv("QEL_HOME", home.c_str(), 1);
    const auto t0 = Clock::now();
    const bench::Child c = bench::start({exe, "hook-check"}, &kCheckInput, false);
    wait_for(c.pid);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Whether `exe` uses `home` (a command that needs it exits 0).
bool home_used(const std::string& exe, const fs::path& home) {
    setenv("QEL_HOME", home.c_str(), 1);
    const bench::Child c = bench::start({exe, "list", "--all"}, nullptr, false);
    return wait_for(c.pid) == 0;
}

// The system calls of one `hook-check` of `exe` in `home` (strace -c -f), or -1.
long hook_check_calls(const std::string& exe, const fs::path& home, const fs::path& tmp) {
    setenv("QEL_HOME", home.c_str(), 1);
    const fs::path out = tmp / "strace.txt";
    const bench::Child c = bench::start({"/usr/bin/strace", "-c", "-f", "-o", out.string(), exe, "hook-check"}, &kCheckInput, false);
    if (wait_for(c.pid) < 0) return -1;
    std::ifstream in(out);
    std::string line, last;
    while (std::getline(in, line))
        if (line.find(" total") != std::string::npos) last = line;
    if (last.empty()) return -1;
    // "100.00    0.000123           2        74         1 total": the fourth field.
    std::istringstream fields(last);
    std::string pct, secs, usecs;
    long calls = -1;
    fields >> pct >> secs >> usecs >> calls;
    return calls;
}

// Everything below `dir`, and `dir`, opened to all as an older build under a umask of 0 left it.
int open_one(const char* p, const struct stat* st, int type, FTW*) {
    if (type == FTW_D || type == FTW_DP) chmod(p, 0777);
    else if (type == FTW_F) chmod(p, 0666);
    (void)st;
    return 0;
}
void open_to_all(const fs::path& dir) { nftw(dir.c_str(), open_one, 32, FTW_PHYS); }

// A long /etc/group: the machine's lines, then `extra` groups of two members each, as a site with
// many users has them.
std::string long_group_file(int extra) {
    std::ifstream in("/etc/group");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() != '\n') text += '\n';
    for (int i = 0; i < extra; ++i)
        text += "vykbench" + std::to_string(i) + ":x:" + std::to_string(200000 + i) + ":vbu" + std::to_string(i) + "a,vbu" +
                std::to_string(i) + "b\n";
    return text;
}

// A mount namespace of this process's own, private from "/" down, for the binds over /etc/group;
// false when one cannot be made (not root).
bool own_mount_namespace() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Whether /etc/group is `size` bytes long: the bind over it holds (a useradd elsewhere replaces
// the file by a rename, which takes the bind away).
bool group_file_is(uintmax_t size) {
    struct stat st {};
    return ::stat("/etc/group", &st) == 0 && static_cast<uintmax_t>(st.st_size) == size;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Measure {
    std::string what;
    std::map<std::string, std::vector<double>> ms;  // by build
    std::map<std::string, long> calls;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 400, open_rounds = 60;
    std::vector<Build> builds{{"this", VYK_BINARY}};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            rounds = 40;
            open_rounds = 10;
            continue;
        }
        const size_t eq = a.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "usage: home_bench [--quick] [name=path-to-vyk ...]\n");
            return 2;
        }
        builds.push_back({a.substr(0, eq), a.substr(eq + 1)});
    }
    char tmpl[] = "/tmp/vyk-home-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path tmp = tmpl;
    setenv("HOME", tmp.c_str(), 1);
    unsetenv("VYK_SESSION_ID");
    unsetenv("QEL_TRACE");
    const bool strace = access("/usr/bin/strace", X_OK) == 0;
    const long me = getpid();
    std::mt19937 shuffle_rng(47);
    try {
        // The homes: one per build and measure, so that what one build does is not another's start.
        enum Kind { closed, shared, deep, group2, group12, group40, group3_10k, group3_100k, open_home };
        const char* names[] = {"`hook-check`, home closed to others", "`hook-check`, shared home of ours (1777)",
                               "`hook-check`, closed home 87 folders deep",
                               "`hook-check`, closed home under 2 folders of our private group (0775)",
                               "`hook-check`, closed home under 12 folders of our private group (0775)",
                               "`hook-check`, closed home under 40 folders of our private group (0775)",
                               "`hook-check`, closed home under 3 folders of our private group, 10,000-line /etc/group",
                               "`hook-check`, closed home under 3 folders of our private group, 100,000-line /etc/group",
                               "first command (`hook-check`) in an open home of 1,000 perches"};
        const std::map<int, int> group_depth{{group2, 2}, {group12, 12}, {group40, 40}, {group3_10k, 3}, {group3_100k, 3}};
        // The long group files, bound over /etc/group while their rows run.
        const std::map<int, int> group_lines{{group3_10k, 10000}, {group3_100k, 100000}};
        const bool namespaced = own_mount_namespace();
        std::map<int, fs::path> group_files;
        if (namespaced)
            for (const auto& [k, lines] : group_lines) {
                group_files[k] = tmp / ("group-" + std::to_string(lines));
                write_text(group_files[k], long_group_file(lines));
                chmod(group_files[k].c_str(), 0644);
            }
        std::map<std::pair<int, std::string>, fs::path> homes;
        std::string deep_dir = "deep";
        for (int i = 1; i < 86; ++i) deep_dir += "/d";
        for (const Build& b : builds)
            for (int k = closed; k <= open_home; ++k) {
                const fs::path base = tmp / b.name / std::to_string(k);
                fs::path home = k == deep ? base / deep_dir / "qel" : base / "qel";
                // Folders a umask of 002 leaves 0775, each judged by who else is in its group.
                if (const auto d = group_depth.find(k); d != group_depth.end()) {
                    fs::path dir = base;
                    for (int i = 0; i < d->second; ++i) {
                        dir /= "g";
                        fs::create_directories(dir);
                        chmod(dir.c_str(), 0775);
                    }
                    home = dir / "qel";
                }
                perch(home, "benchself", me);
                write_text(home / "primer-shown", "");
                if (k == open_home)
                    for (int i = 0; i < 1000; ++i) perch(home, "many" + std::to_string(i), 999999);
                fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
                // The first hook makes what the home keeps (the session index) and closes it.
                hook_check_ms(b.exe, home);
                if (k == shared) chmod(home.c_str(), 01777);
                // A refused home would make each hook a refusal: measured it must be used.
                if (group_depth.count(k) && !home_used(b.exe, home))
                    throw std::runtime_error(b.name + " refuses the home under folders of our private group");
                homes[{k, b.name}] = home;
            }
        std::vector<Measure> measures;
        for (int k = closed; k <= open_home; ++k) {
            if (group_lines.count(k) && !namespaced) continue;
            Measure m{names[k], {}, {}};
            // A long /etc/group for its row: bound, its home checked to be used under it, and the
            // bind checked before each run (a run without it is run again).
            uintmax_t bound_size = 0;
            const auto bind_group = [&] {
                // A useradd elsewhere may be replacing the file just then: tried again.
                for (int attempt = 0; ::mount(group_files[k].c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0; ++attempt)
                    if (attempt == 20)
                        throw std::runtime_error("binding " + group_files[k].string() + " over /etc/group: " + std::strerror(errno));
            };
            if (group_lines.count(k)) {
                bound_size = fs::file_size(group_files[k]);
                bind_group();
                for (const Build& b : builds)
                    if (!home_used(b.exe, homes[{k, b.name}]))
                        throw std::runtime_error(b.name + " refuses the home under a long /etc/group");
            }
            const int n = k == open_home ? open_rounds : rounds;
            std::vector<const Build*> order;
            for (const Build& b : builds) order.push_back(&b);
            for (int r = 0; r < n; ++r) {
                std::shuffle(order.begin(), order.end(), shuffle_rng);
                for (const Build* b : order) {
                    const fs::path& home = homes[{k, b->name}];
                    if (k == open_home) open_to_all(home);
                    for (;;) {
                        const double ms = hook_check_ms(b->exe, home);
                        if (bound_size == 0 || group_file_is(bound_size)) {
                            m.ms[b->name].push_back(ms);
                            break;
                        }
                        ::umount2("/etc/group", MNT_DETACH);
                        bind_group();
                    }
                }
            }
            if (strace)
                for (const Build& b : builds) {
                    const fs::path& home = homes[{k, b.name}];
                    if (k == open_home) open_to_all(home);
                    m.calls[b.name] = hook_check_calls(b.exe, home, tmp);
                }
            if (bound_size != 0) ::umount2("/etc/group", MNT_DETACH);
            measures.push_back(std::move(m));
        }
        std::printf("| measure |");
        for (const Build& b : builds) std::printf(" %s: median ms / calls |", b.name.c_str());
        for (size_t i = 1; i < builds.size(); ++i) std::printf(" this / %s |", builds[i].name.c_str());
        std::printf("\n|---|");
        for (size_t i = 0; i < builds.size() * 2 - 1; ++i) std::printf("---|");
        std::printf("\n");
        for (const Measure& m : measures) {
            std::printf("| %s |", m.what.c_str());
            for (const Build& b : builds) {
                const auto calls = m.calls.find(b.name);
                std::printf(" %.2f / %ld |", median(m.ms.at(b.name)), calls == m.calls.end() ? -1L : calls->second);
            }
            for (size_t i = 1; i < builds.size(); ++i)
                std::printf(" %.2fx |", median(m.ms.at("this")) / median(m.ms.at(builds[i].name)));
            std::printf("\n");
        }
        std::printf("\n(%d shuffled rounds, %d for the open home; medians of wall time per run)\n", rounds, open_rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "home bench failed: %s\n", e.what());
        fs::remove_all(tmp);
        return 1;
    }
    fs::remove_all(tmp);
    return 0;
}
