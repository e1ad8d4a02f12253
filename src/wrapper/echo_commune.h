#pragma once
// One echo commune: the turns of Self's host transcript since its commune cursor become an excerpt
// file, a one-shot "haiku" run of the host program briefs the psyche on it, and the brief goes out
// as an echo_commune envelope (echo_brief) to the psyche and, on request, to Self.
//
// Callers: the `_echo-commune` handler runs `run_echo_commune` and prints its line. The wrapper's
// cadence, forced and orphan paths start the program's own executable with "_echo-commune" and
// the arguments `echo_commune_argv` builds (or run `run_echo_commune` in process for tests).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sys/result.h"
#include "sys/spawn.h"

namespace vyk {

// The most bytes an excerpt file holds.
inline constexpr uint64_t ECHO_EXCERPT_CAP = 262144;
// How long the host run may take before its process group is ended.
inline constexpr std::chrono::milliseconds kEchoRunBound = std::chrono::minutes(15);
// The one tool argument of the host run.
inline constexpr std::string_view ECHO_ALLOWED_TOOLS =
    "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)";

// True when `line` is a JSON object stamped (RFC 3339 "timestamp") strictly after `cursor` and is
// a conversational turn: a "user" turn that is not a tool result, or an "assistant" turn holding a
// "text" or "thinking" block.
bool keep_line(std::string_view line, int64_t cursor);
// The Unix second of `line` when `keep_line` keeps it, else nothing.
std::optional<int64_t> kept_line_second(std::string_view line, int64_t cursor);

struct ExcerptStats {
    uint64_t bytes = 0;             // bytes written: each line plus its line feed
    uint64_t lines = 0;             // lines written
    uint64_t unreadable_lines = 0;  // transcript lines skipped as not UTF-8
    // The latest second of every kept line, those the cap cut included; nothing when none was kept.
    std::optional<int64_t> newest_kept;
    bool operator==(const ExcerptStats&) const = default;
};

// Why an excerpt stopped: the error, and whether it was the transcript's absence.
struct ExcerptError {
    std::error_code code;
    bool source_missing = false;
};

// Writes the kept lines of `source` newer than `cursor`, each followed by a line feed, to `dest`
// (replaced), dropping the oldest while they would exceed `cap` bytes. The cap is applied while
// reading: memory holds at most `cap` bytes of lines besides the line being read. An open of
// `source` that fails leaves `dest` untouched; a failed read ends the reading with its error.
Result<ExcerptStats, ExcerptError> extract_excerpt(const std::filesystem::path& source,
                                                   const std::filesystem::path& dest, int64_t cursor,
                                                   uint64_t cap);

// The outcome of the excerpt step.
struct ExcerptSource {
    enum class Kind { Ok, Missing, IoErr };
    Kind kind = Kind::Missing;
    ExcerptStats stats;  // Ok only
    std::string error;   // IoErr only: the error's text

    static ExcerptSource ok(ExcerptStats stats) { return {Kind::Ok, stats, {}}; }
    static ExcerptSource missing() { return {Kind::Missing, {}, {}}; }
    static ExcerptSource io_err(std::string text) { return {Kind::IoErr, {}, std::move(text)}; }
};
// Ok with the stats; Missing when the transcript does not exist; IoErr with the error's text for
// any other error (a missing destination folder included).
ExcerptSource excerpt_source(const Result<ExcerptStats, ExcerptError>& result);

struct ExcerptTag {
    uint64_t bytes = 0, lines = 0, unreadable_lines = 0;
    std::string_view tag;  // "ok", "missing", "io_err"
    bool operator==(const ExcerptTag&) const = default;
};
// The stats' three counts and "ok"; 0, 0, 0 and "missing" or "io_err".
ExcerptTag excerpt_source_tag(const ExcerptSource& source);
// True for Ok and IoErr, false for Missing.
bool should_bump_cursor(const ExcerptSource& source);

// A prepared host run: its argument vector (argv[0] "claude", found on PATH) and options. The
// caller adds the standard input.
struct HostCommand {
    std::vector<std::string> argv;
    RunOptions options;
};
// The echo run: "claude -p --model haiku --effort low --output-format json
// --no-session-persistence --disable-slash-commands --allowed-tools … --add-dir <psyche dir>
// --add-dir <transcript folder>" in `psyche_dir`, with VYK_SESSION_ID removed, VYK_ECHO_COMMUNE=1,
// bounded by `kEchoRunBound`.
HostCommand build_haiku_command(const std::filesystem::path& psyche_dir, std::string_view psyche_dir_text,
                                std::string_view transcript_dir_text);

// The request the host run reads on its standard input.
std::string echo_request(const std::filesystem::path& excerpt);

// The values of one `_echo-commune` run.
struct EchoCommuneArgs {
    bool force = false;            // a forced or orphan run: waits for a run of the same Self
    bool forward_to_self = false;  // the brief also goes to Self
    std::string session_uuid;
    std::string self_id;
    std::string psyche_id;
};

// "_echo-commune", "--force" when forced, "--forward-to-self" when forwarding, then the session
// id, the Self id and the psyche id: the arguments after the executable's path.
std::vector<std::string> echo_commune_argv(const EchoCommuneArgs& args);

// Nothing when the values may reach a path: a UUID-shaped session id, a valid Self id and
// "<self>-psyche" as the psyche id; else the one line that refuses them.
std::optional<std::string> check_echo_commune_args(const EchoCommuneArgs& args);

struct EchoCommuneOutcome {
    int exit_code = 1;  // 0 delivered or nothing new; 1 failed; 2 refused arguments
    std::string line;   // the one diagnostic line, without a line feed
};

// Runs one echo commune to its end and says how it went; prints nothing. Meant for a process of its
// own: it tunes the allocator (`retain_freed_heap`), and once it holds the lock SIGTERM, SIGINT and
// SIGHUP end its host run (then the excerpt is removed) instead of the process. A run without `force`
// that finds another run of the same Self under way ends at once with exit code 0.
EchoCommuneOutcome run_echo_commune(const EchoCommuneArgs& args);

}  // namespace vyk
