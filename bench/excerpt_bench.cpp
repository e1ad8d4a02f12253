// Measures `extract_excerpt` over a 200 MiB host transcript beside a plain line-by-line read of the
// same file in the same run: time and peak RSS. Each measured read runs in a fresh process (this
// program again, with "--child"), so its peak RSS is its own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sys/heap.h"
#include "sys/time.h"
#include "wrapper/echo_commune.h"

// The environment that posix_spawn hands each measured child unchanged, so a child sees this run's
// variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The writer stops at the first line that reaches or passes 200 << 20 = 209,715,200 bytes, so the
// file ends up slightly larger than this.
constexpr uint64_t kTranscriptBytes = uint64_t{200} << 20;

// A transcript of the host's shapes: user and assistant turns (kept), tool calls and tool results
// of up to 64 KiB (dropped), system lines; one second apart.
void write_transcript(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    // Without a transcript there is nothing to measure, so the whole benchmark ends with status 2.
    if (!f) std::exit(2);
    uint64_t written = 0;
    // Incremented before each line is written, so consecutive lines are one second apart and every
    // run writes the same timestamps.
    int64_t t = 1713600000;
    unsigned seed = 12345;
    // A linear congruential step on an unsigned value that wraps modulo 2^32; the fixed start
    // makes every run write the same file.
    const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    while (written < kTranscriptBytes) {
        const std::string ts = vyk::format_utc_rfc3339(++t);
        std::string line;
        // The generator's value modulo 5 picks one of five line shapes, each taking about a fifth
        // of the lines.
        switch (next() % 5) {
            case 0:
                // The user text is 200 to 2,199 'u' characters.
                line = R"({"type":"user","timestamp":")" + ts + R"(","message":{"role":"user","content":")" +
                       std::string(200 + next() % 2000, 'u') + "\"}}";
                break;
            case 1:
                line = R"({"type":"assistant","timestamp":")" + ts +
                       R"(","message":{"content":[{"type":"text","text":")" + std::string(100 + next() % 4000, 'a') +
                       "\"}]}}";
                break;
            case 2:
                line = R"({"type":"assistant","timestamp":")" + ts +
                       R"(","message":{"content":[{"type":"tool_use","name":"Read","input":{"path":"/x"}}]}})";
                break;
            case 3:
                line = R"({"type":"user","timestamp":")" + ts +
                       R"(","message":{"content":[{"type":"tool_result","content":")" +
                       std::string(next() % 65536, 'r') + "\"}]}}";
                break;
            default: line = R"({"type":"system","timestamp":")" + ts + R"(","content":"hook ran"})";
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), f);
        // The count includes the newline, so it matches the size of the file.
        written += line.size();
    }
    std::fclose(f);
}

// The baseline: every line read with getline(3), nothing kept.
int plain_read(const char* path) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) return 2;
    char* line = nullptr;
    size_t cap = 0;
    uint64_t lines = 0;
    while (::getline(&line, &cap, f) >= 0) ++lines;
    std::free(line);
    std::fclose(f);
    // The count goes to /dev/null under run_child; it only proves the loop ran.
    std::printf("%llu\n", static_cast<unsigned long long>(lines));
    return 0;
}

int excerpt(const char* path, const char* dest) {
    // Called before the read so the measured extraction runs under the same heap setting as the
    // real command.
    vyk::retain_freed_heap();  // as the `_echo-commune` run does
    const auto r = vyk::extract_excerpt(path, dest, 0, vyk::ECHO_EXCERPT_CAP);
    // An empty result makes the child exit 2, which run_child turns into exit 3 for the whole
    // benchmark.
    if (!r) return 2;
    std::printf("%llu\n", static_cast<unsigned long long>(r->lines));
    return 0;
}

struct Measure {
    double ms = 0;
    double max_rss_mib = 0;
};

// Re-runs this program with "--child" plus args. The time covers spawn, the read and exit, and
// ru_maxrss comes from wait4 for this child alone.
Measure run_child(const std::string& self, const std::vector<std::string>& args) {
    std::vector<std::string> argv{self, "--child"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> ptrs;
    for (auto& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only stdout is silenced; stderr stays this program's.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), &fa, nullptr, ptrs.data(), environ) != 0) std::exit(2);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    posix_spawn_file_actions_destroy(&fa);
    // Any failed child ends the whole benchmark with status 3.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(3);
    // On Linux ru_maxrss is in KiB: 3,072 becomes 3.00 MiB.
    return {ms, static_cast<double>(ru.ru_maxrss) / 1024.0};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Picks the upper middle of a sorted copy, index 2 of 5 values. It is never empty, since there
    // is at least one round.
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        // Child mode needs exactly four arguments for "plain" and five for "excerpt"; anything
        // else exits 2.
        if (std::strcmp(argv[2], "plain") == 0 && argc == 4) return plain_read(argv[3]);
        if (std::strcmp(argv[2], "excerpt") == 0 && argc == 5) return excerpt(argv[3], argv[4]);
        return 2;
    }
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 1 : 5;
    // The path of this executable, so that each child runs the same binary.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    char tmpl[] = "/tmp/excerpt-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 2;
    const fs::path dir = tmpl;
    const fs::path transcript = dir / "t.jsonl", dest = dir / "echo-input.jsonl";
    write_transcript(transcript);
    // An unmeasured read, so that both measured reads find the file already cached.
    run_child(self, {"plain", transcript.string()});  // warms the page cache

    std::vector<double> plain_ms, excerpt_ms;
    double plain_rss = 0, excerpt_rss = 0;
    // Each round runs both reads back to back, so drift over the run reaches both alike.
    for (int i = 0; i < rounds; ++i) {
        const Measure p = run_child(self, {"plain", transcript.string()});
        const Measure e = run_child(self, {"excerpt", transcript.string(), dest.string()});
        plain_ms.push_back(p.ms);
        excerpt_ms.push_back(e.ms);
        // Time is reported as a median over rounds, peak RSS as the largest seen.
        plain_rss = std::max(plain_rss, p.max_rss_mib);
        excerpt_rss = std::max(excerpt_rss, e.max_rss_mib);
    }
    const double size_mib = static_cast<double>(fs::file_size(transcript)) / (1 << 20);
    const double excerpt_kib = static_cast<double>(fs::file_size(dest)) / 1024;
    // The temporary directory goes before printing; the sizes were read just above.
    fs::remove_all(dir);

    std::printf("| measure | extract_excerpt | plain line read | ratio |\n|---|---|---|---|\n");
    // A ratio above 1 means extract_excerpt took longer than the plain read.
    std::printf("| %.0f MiB transcript, median of %d: time | %.0f ms | %.0f ms | %.2fx |\n", size_mib, rounds,
                median(excerpt_ms), median(plain_ms), median(excerpt_ms) / median(plain_ms));
    std::printf("| peak RSS (excerpt cap %.0f KiB, excerpt written %.0f KiB) | %.2f MiB | %.2f MiB | +%.2f MiB |\n",
                static_cast<double>(vyk::ECHO_EXCERPT_CAP) / 1024, excerpt_kib, excerpt_rss, plain_rss,
                excerpt_rss - plain_rss);
    return 0;
}
