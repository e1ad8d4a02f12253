#include "wrapper/echo_commune.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "messaging/deliver.h"
#include "perch/agent_ids.h"
#include "perch/id_validate.h"
#include "perch/paths.h"
#include "perch/record.h"
#include "sys/fd.h"
#include "sys/heap.h"
#include "sys/file_lock.h"
#include "sys/json.h"
#include "sys/stop_signal.h"
#include "sys/time.h"
#include "sys/utf8.h"
#include "tracked/stamp.h"
#include "wrapper/control.h"
#include "wrapper/echo_brief.h"
#include "wrapper/host_result.h"

namespace vyk {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

volatile std::sig_atomic_t g_echo_stop = 0;
void on_echo_stop_signal(int) {
    g_echo_stop = 1;
    note_stop_signal();
}

// From here on SIGTERM, SIGINT and SIGHUP end the host run with its process group and let the run
// remove its excerpt, instead of leaving both behind.
void stop_host_run_on_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_echo_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

bool block_type_is(const Json& block, std::string_view type) {
    if (!block.is_object()) return false;
    const auto t = json_string(block, "type");
    return t && *t == type;
}

// A user turn is conversation unless it hands tool output back to the model.
bool user_content_kept(const Json& content) {
    if (content.is_string() || content.is_object()) return true;
    if (!content.is_array()) return false;
    return std::none_of(content.begin(), content.end(), [](const Json& b) { return block_type_is(b, "tool_result"); });
}

// An assistant turn is conversation when it says or thinks something, not when it only calls tools.
bool assistant_content_kept(const Json& content) {
    if (!content.is_array()) return false;
    return std::any_of(content.begin(), content.end(),
                       [](const Json& b) { return block_type_is(b, "text") || block_type_is(b, "thinking"); });
}

// Writes all of `data`, keeping the errno of a failed write.
bool write_bytes(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The kept lines of a transcript, newest last, never more than `cap` bytes with their line feeds.
class TailWindow {
public:
    TailWindow(int64_t cursor, uint64_t cap) : cursor_(cursor), cap_(cap) {}

    void take(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_valid_utf8(line)) {
            ++unreadable_;
            return;
        }
        const auto second = kept_line_second(line, cursor_);
        if (!second) return;
        newest_ = newest_ ? std::max(*newest_, *second) : *second;
        const uint64_t size = line.size() + 1;
        if (size > cap_) {
            // It would push every older line out and then itself: nothing is held for it.
            lines_.clear();
            total_ = 0;
            return;
        }
        lines_.emplace_back(line);
        total_ += size;
        while (total_ > cap_) {
            total_ -= lines_.front().size() + 1;
            lines_.pop_front();
        }
    }

    const std::deque<std::string>& lines() const { return lines_; }
    uint64_t total() const { return total_; }
    uint64_t unreadable() const { return unreadable_; }
    std::optional<int64_t> newest() const { return newest_; }

private:
    int64_t cursor_;
    uint64_t cap_;
    std::deque<std::string> lines_;
    uint64_t total_ = 0;
    uint64_t unreadable_ = 0;
    std::optional<int64_t> newest_;
};

// Feeds every line of `fd` (without its line feed) to `window`; a failed read is the error.
std::error_code read_lines(int fd, TailWindow& window) {
    std::string pending;  // the start of a line that runs past the buffer
    std::string buffer(size_t{1} << 16, '\0');
    for (;;) {
        const ssize_t n = retry_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
        if (n < 0) return last_error();
        if (n == 0) break;
        std::string_view chunk(buffer.data(), static_cast<size_t>(n));
        for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
            if (pending.empty()) {
                window.take(chunk.substr(0, nl));
            } else {
                pending.append(chunk.substr(0, nl));
                window.take(pending);
                pending.clear();
            }
        }
        pending.append(chunk);
    }
    if (!pending.empty()) window.take(pending);
    return {};
}

Result<ExcerptStats, std::error_code> write_excerpt(const fs::path& dest, const TailWindow& window) {
    auto opened = open_regular(dest, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!opened) return fail(std::error_code(opened.error(), std::generic_category()));
    Fd out = std::move(*opened);
    ExcerptStats stats;
    std::string block;
    const auto flush = [&] {
        const bool ok = write_bytes(out.get(), block);
        block.clear();
        return ok;
    };
    for (const auto& line : window.lines()) {
        block.append(line).push_back('\n');
        if (block.size() >= (size_t{1} << 16) && !flush()) return fail(last_error());
        stats.bytes += line.size() + 1;
        ++stats.lines;
    }
    if (!flush()) return fail(last_error());
    if (::close(out.release()) != 0) return fail(last_error());
    stats.unreadable_lines = window.unreadable();
    stats.newest_kept = window.newest();
    return stats;
}

// The excerpt's name: the first free "echo-input-<epoch>.jsonl" from now on, created empty so that
// no other run (another agent's, in the same second) can take it.
Result<fs::path, std::error_code> reserve_excerpt_path() {
    const auto now = static_cast<uint64_t>(std::max<int64_t>(now_epoch_secs(), 0));
    for (uint64_t epoch = now; epoch < now + 1000; ++epoch) {
        fs::path path = echo_input_path(epoch);
        auto fd = open_regular(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd) return path;
        if (fd.error() != EEXIST) return fail(std::error_code(fd.error(), std::generic_category()));
    }
    return fail(std::error_code(EEXIST, std::generic_category()));
}

// Advances the cursor, never back: a commune or signoff during the run may have moved it past us.
void set_cursor(std::string_view self_id, int64_t secs) {
    const int64_t current = read_last_commune_epoch(self_id).value_or(0);
    if (secs > current) write_last_commune_epoch(self_id, static_cast<uint64_t>(secs));
}

std::string summary(const ExcerptSource& source, std::string_view host_exit, size_t briefs) {
    const ExcerptTag t = excerpt_source_tag(source);
    return fmt::format("echo-commune: source={} bytes={} lines={} unreadable={} host_exit={} briefs={}", t.tag,
                       t.bytes, t.lines, t.unreadable_lines, host_exit, briefs);
}

// The host run over the excerpt; its brief when the host took the run.
struct BriefRun {
    std::string host_exit;
    std::optional<std::string> brief;
};

BriefRun run_host_brief(const fs::path& excerpt, const fs::path& transcript_dir) {
    const fs::path dir = psyche_dir();
    HostCommand command = build_haiku_command(dir, path_for_others(dir), path_for_others(transcript_dir));
    command.options.stdin_bytes = echo_request(excerpt);
    command.options.stop = &g_echo_stop;
    HostRun run = run_host_program(command.argv, command.options);
    if (!run.started) return {"-1", std::nullopt};
    BriefRun out{std::to_string(run.exit_code), std::nullopt};
    if (run.taken) out.brief = std::move(run.answer);
    return out;
}

}  // namespace

std::optional<int64_t> kept_line_second(std::string_view line, int64_t cursor) {
    if (line.empty()) return std::nullopt;
    const auto j = parse_json_strict(line);
    if (!j || !j->is_object()) return std::nullopt;
    const auto stamp = json_string(*j, "timestamp");
    if (!stamp) return std::nullopt;
    const auto second = parse_rfc3339(*stamp);
    if (!second || *second <= cursor) return std::nullopt;
    const std::string type = json_string(*j, "type").value_or("");
    const Json* content = nullptr;
    if (const auto m = j->find("message"); m != j->end() && m->is_object())
        if (const auto c = m->find("content"); c != m->end()) content = &*c;
    if (!content) return std::nullopt;
    if (type == "user" && user_content_kept(*content)) return second;
    if (type == "assistant" && assistant_content_kept(*content)) return second;
    return std::nullopt;
}

bool keep_line(std::string_view line, int64_t cursor) { return kept_line_second(line, cursor).has_value(); }

Result<ExcerptStats, ExcerptError> extract_excerpt(const fs::path& source, const fs::path& dest, int64_t cursor,
                                                   uint64_t cap) {
    // The host's transcript: a link is followed, a FIFO there cannot hold the run.
    auto opened = open_regular(source, O_RDONLY);
    if (!opened) return fail(ExcerptError{std::error_code(opened.error(), std::generic_category()), opened.error() == ENOENT});
    Fd in = std::move(*opened);
    TailWindow window(cursor, cap);
    if (const auto ec = read_lines(in.get(), window)) return fail(ExcerptError{ec});
    auto written = write_excerpt(dest, window);
    if (!written) return fail(ExcerptError{written.error()});
    return *written;
}

ExcerptSource excerpt_source(const Result<ExcerptStats, ExcerptError>& result) {
    if (result) return ExcerptSource::ok(*result);
    if (result.error().source_missing) return ExcerptSource::missing();
    return ExcerptSource::io_err(result.error().code.message());
}

ExcerptTag excerpt_source_tag(const ExcerptSource& source) {
    switch (source.kind) {
        case ExcerptSource::Kind::Ok:
            return {source.stats.bytes, source.stats.lines, source.stats.unreadable_lines, "ok"};
        case ExcerptSource::Kind::Missing: return {0, 0, 0, "missing"};
        case ExcerptSource::Kind::IoErr: break;
    }
    return {0, 0, 0, "io_err"};
}

bool should_bump_cursor(const ExcerptSource& source) { return source.kind != ExcerptSource::Kind::Missing; }

HostCommand build_haiku_command(const fs::path& psyche_dir, std::string_view psyche_dir_text,
                                std::string_view transcript_dir_text) {
    HostCommand c;
    c.argv = {"claude",
              "-p",
              "--model",
              "haiku",
              "--effort",
              "low",
              "--output-format",
              "json",
              "--no-session-persistence",
              "--disable-slash-commands",
              "--allowed-tools",
              std::string(ECHO_ALLOWED_TOOLS),
              "--add-dir",
              std::string(psyche_dir_text),
              "--add-dir",
              std::string(transcript_dir_text)};
    c.options.cwd = psyche_dir.string();
    // The run's own hooks see the marker and step aside; nothing under it carries Self's session.
    c.options.unset = {"VYK_SESSION_ID"};
    c.options.set = {{"VYK_ECHO_COMMUNE", "1"}};
    c.options.timeout = kEchoRunBound;
    return c;
}

std::string echo_request(const fs::path& excerpt) {
    return "read " + path_for_others(excerpt) +
           " (a live agent's turns since its last commune) and brief its psyche on what was said, decided and left "
           "open, at most 200 words of plain text, only the brief.";
}

std::vector<std::string> echo_commune_argv(const EchoCommuneArgs& args) {
    std::vector<std::string> out{"_echo-commune"};
    if (args.force) out.emplace_back("--force");
    if (args.forward_to_self) out.emplace_back("--forward-to-self");
    out.insert(out.end(), {args.session_uuid, args.self_id, args.psyche_id});
    return out;
}

std::optional<std::string> check_echo_commune_args(const EchoCommuneArgs& args) {
    if (!validate_self_id(args.self_id)) return invalid_id_line(args.self_id);
    if (!is_uuid_shape(args.session_uuid))
        return fmt::format("_echo-commune: session id '{}' is not a UUID", args.session_uuid);
    if (args.psyche_id != args.self_id + "-psyche")
        return fmt::format("_echo-commune: psyche id '{}' is not '{}-psyche'", args.psyche_id, args.self_id);
    return std::nullopt;
}

EchoCommuneOutcome run_echo_commune(const EchoCommuneArgs& args) {
    if (auto refused = check_echo_commune_args(args)) return {2, std::move(*refused)};
    const std::string& self = args.self_id;
    retain_freed_heap();  // the excerpt parses many large lines one after another

    const auto info = read_info_file(info_file(self));
    if (!info || !info->cwd || info->cwd->empty() || !fs::path(*info->cwd).is_absolute())
        return {1, fmt::format("echo-commune: Self {} has no recorded project directory", self)};
    const fs::path project = *info->cwd;

    // One run per Self at a time: a cadence run gives way, forced and orphan runs queue.
    const fs::path lock_path = perch_dir(self) / ".echo-commune.lock";
    const auto lock =
        args.force ? FileLock::blocking_at(lock_path) : FileLock::at(lock_path, std::chrono::milliseconds(0));
    if (!lock && !args.force)
        return {0, fmt::format("echo-commune: another echo commune of {} is running; skipping", self)};
    stop_host_run_on_signals();

    const int64_t cursor = read_last_commune_epoch(self).value_or(0);
    const fs::path transcript_dir = claude_projects_root() / encode_project_path(project);
    const fs::path transcript = transcript_dir / (args.session_uuid + ".jsonl");

    auto excerpt = reserve_excerpt_path();
    ExcerptSource source = excerpt
        ? excerpt_source(extract_excerpt(transcript, *excerpt, cursor, ECHO_EXCERPT_CAP))
        : ExcerptSource::io_err(excerpt.error().message());
    std::error_code ec;
    const auto remove_excerpt = [&] {
        if (excerpt) fs::remove(*excerpt, ec);
    };

    if (source.kind != ExcerptSource::Kind::Ok) {
        remove_excerpt();
        // A missing transcript may still appear: the next run retries the window. Any other error
        // would recur, so the window is given up.
        if (should_bump_cursor(source)) set_cursor(self, now_epoch_secs());
        return {1, summary(source, "none", 0)};
    }
    const ExcerptStats& stats = source.stats;
    if (stats.lines == 0) {
        remove_excerpt();
        // Kept lines the cap cut all away cannot be briefed later either.
        if (stats.newest_kept) set_cursor(self, *stats.newest_kept);
        return {0, summary(source, "none", 0)};
    }

    BriefRun run = run_host_brief(*excerpt, transcript_dir);
    remove_excerpt();
    if (!run.brief) return {1, summary(source, run.host_exit, 0)};

    bool reached_psyche = true;
    size_t briefs = 0;
    dispatch_commune_markers(
        self, args.psyche_id, {*run.brief}, format_local_rfc3339(), stamp_for_dir(project), args.forward_to_self,
        [&](const std::string& target, const std::string& envelope) {
            ++briefs;
            if (deliver_body_reported(target, "", envelope).path == DeliveryPath::failed) reached_psyche = false;
        },
        [](const std::string& target, const std::string& from, const std::string& envelope) {
            deliver_body(target, from, envelope);
        });
    // The cursor moves only over turns that reached the psyche, and only up to the newest of them.
    if (!reached_psyche) return {1, summary(source, run.host_exit, 0)};
    set_cursor(self, *stats.newest_kept);
    const fs::path ids = project / ".claude" / "LIVE_AGENT_IDS.json";
    // Best effort: a list whose lock is not had is left for the next commune to bump.
    if (fs::exists(ids, ec)) (void)agent_ids::bump_at(ids, self, BumpKind::EchoCommune);
    return {0, summary(source, run.host_exit, briefs)};
}

}  // namespace vyk
