/*
 * Runs the host command-line program for a psyche's own session and acts on what it answers. A
 * fresh session gets a new random UUID and the composed init text, while later turns resume that
 * UUID with the message plus passive context. The WrapperState methods publish the id before each
 * fresh run, adopt any other id the host reports, and restore the earlier id when every try fails.
 * Answers are scanned for `[NAME]…[/NAME]` markers that become deliveries. A fresh session's boot
 * seals and rotates the sessions log before writing its boot row.
 */
#include "wrapper/claude.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "live/context.h"
#include "live/psyche_status.h"
#include "perch/wrapper_state.h"
#include "messaging/deliver.h"
#include "messaging/event.h"
#include "perch/id_validate.h"
#include "perch/paths.h"
#include "sys/env.h"
#include "sys/fatal.h"
#include "sys/fd.h"
#include "sys/json.h"
#include "sys/quote.h"
#include "sys/spawn.h"
#include "sys/text.h"
#include "sys/utf8.h"
#include "tracked/sessions_log.h"
#include "wrapper/control.h"
#include "wrapper/psyche_instructions.h"
#include "wrapper/wrapper.h"

namespace vyk {
namespace fs = std::filesystem;

std::vector<std::string> init_args(std::string_view uuid) {
    return {"-p", "--session-id", std::string(uuid), "--output-format", "json"};
}

std::vector<std::string> resume_args(std::string_view uuid) {
    return {"-p", "--resume", std::string(uuid), "--output-format", "json"};
}

HostRun run_host(const HostRequest& request) {
    // argv[0] is the program itself, followed by the request's arguments in order.
    std::vector<std::string> argv{request.program};
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    RunOptions options;
    options.stdin_bytes = request.input;
    options.timeout = request.bound;
    options.cwd = psyche_dir().string();
    options.set = {{"VYK_SKIP_RESUME", "1"}};
    // The caller's stop flag is passed through, so raising it ends this run early.
    options.stop = request.stop;
    options.die_with_parent = true;  // a wrapper killed outright leaves no host run behind
    return run_host_program(argv, options);
}

// The checks run in a fixed order: not started, then timed out, then stopped, then a nonzero exit.
// For example, a run that started, neither timed out nor stopped, and exited 2 gives "code=2".
// Only a run that exited 0 yet still failed reaches the last line.
std::string describe_failure(const HostRun& run) {
    if (!run.started) return "could not start: " + run.error;
    if (run.timed_out) return fmt::format("timed out (code={})", run.exit_code);
    if (run.stopped) return fmt::format("stopped (code={})", run.exit_code);
    if (run.exit_code != 0) return fmt::format("code={}", run.exit_code);
    return "code=0 without a successful result";
}

// Fills 16 bytes from getrandom, looping because a call may return fewer bytes than asked or be
// interrupted. EINTR is retried and any other error stops the program.
std::string new_session_uuid() {
    unsigned char b[16] = {};
    size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
        else if (errno != EINTR) fatal_stop("Failed to create a session id", std::strerror(errno));
    }
    // Forcing the high nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10 gives the
    // standard layout of a random UUID.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string out;
    for (size_t i = 0; i < sizeof b; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 hex digits plus 4
        // dashes, 36 characters, the shape is_uuid_shape accepts.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

namespace {

// The trimmed UTF-8 text of an agent file, nothing when it is missing, unreadable or blank. A
// context file is the user's to edit: it may be a link to one kept elsewhere.
std::optional<std::string> agent_file_text(const fs::path& path) {
    const FileRead file = read_whole_file(path.c_str(), {.follow_links = true});
    // Bytes that are not valid UTF-8 count as absent, just like a read error.
    if (file.error || !is_valid_utf8(file.bytes)) return std::nullopt;
    std::string text = trim_white_space(file.bytes);
    if (text.empty()) return std::nullopt;
    return text;
}

bool is_marker_name_char(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

}  // namespace

// Sections are appended in a fixed order: instructions, then memformat, then stored context. Each
// heading names self_id and the file it came from.
std::string compose_init_input(std::string_view self_id) {
    std::string input = psyche_instructions(self_id);
    if (auto memformat = agent_file_text(agent_worktree_path(self_id) / "memformat.xml"))
        input += "\n## Memory format of " + std::string(self_id) + " (memformat.xml)\n\n" + *memformat + "\n";
    if (auto context = agent_file_text(ctx_md_path(self_id))) {
        // Front matter is stripped first, then the pulse log, then white space is trimmed. A
        // context file holding nothing else adds no section.
        const std::string body = trim_white_space(strip_pulse_log(strip_frontmatter(*context)));
        if (!body.empty())
            input += "\n## Stored context of " + std::string(self_id) + " (live_context.md)\n\n" + body + "\n";
    }
    return input;
}

// An opening is '[' followed by one or more of A-Z and '_', then ']'. For example, "[REPLY] hi
// [/REPLY][x]" yields one marker {REPLY, "hi"}, because "[x]" is lower case.
std::vector<Marker> parse_markers(std::string_view answer) {
    std::vector<Marker> out;
    size_t i = 0;
    while ((i = answer.find('[', i)) != std::string_view::npos) {
        size_t j = i + 1;
        while (j < answer.size() && is_marker_name_char(answer[j])) ++j;
        // "[]", "[ab]" or a name running to the end of the text is no opening. The search resumes
        // one byte further on.
        if (j == i + 1 || j >= answer.size() || answer[j] != ']') {
            ++i;
            continue;
        }
        const std::string name(answer.substr(i + 1, j - i - 1));
        const size_t body = j + 1;
        // The first closing tag of the same name ends the marker, so "[A]x[A]y[/A]z[/A]" yields
        // content "x[A]y".
        const size_t close = answer.find("[/" + name + "]", body);
        if (close == std::string_view::npos) {  // unclosed: dropped, later markers still count
            // Scanning resumes just after the unclosed opening, so any markers inside its text are
            // still found.
            i = body;
            continue;
        }
        std::string content = trim_white_space(answer.substr(body, close - body));
        if (!content.empty()) out.push_back({name, std::move(content)});
        // The closing tag "[/NAME]" is name.size()+3 bytes long, for example 8 for REPLY. Scanning
        // resumes after it.
        i = close + name.size() + 3;
    }
    return out;
}

// ---- WrapperState: the host-session operations ----------------------------------------------

namespace {

// Every request carries the state's stop flag, so any host run ends when the wrapper is told to
// stop. The bound keeps the kHostRunBound default.
HostRequest request_for(const WrapperState& w, std::string program, std::vector<std::string> args,
                        std::string input) {
    HostRequest r;
    r.program = std::move(program);
    r.args = std::move(args);
    r.input = std::move(input);
    r.stop = w.stop;
    return r;
}

}  // namespace

bool WrapperState::init_session() {
    // The current id and launch time are saved so they can be restored if every try fails.
    const std::string previous_uuid = session_uuid;
    const MonoInstant previous_launch = last_fresh_launch;
    // The init text is composed once and reused for every try.
    const std::string input = compose_init_input(self_id);
    // Up to INIT_TRIES tries, each with a new UUID. Between tries it waits INIT_RETRY_WAIT, and it
    // leaves as soon as a stop is requested.
    for (int attempt = 1; attempt <= INIT_TRIES && !stopping(); ++attempt) {
        if (attempt > 1) {
            wait_or_stop(INIT_RETRY_WAIT);
            if (stopping()) break;
        }
        // Published before the run, so `live start` finds the id while the session starts.
        session_uuid = new_session_uuid();
        last_fresh_launch = std::chrono::steady_clock::now();
        publish_state();
        log(fmt::format("init_session: starting session {} (attempt {}/{})", session_uuid, attempt, INIT_TRIES));
        HostRun run = run_host(request_for(*this, cli_binary, init_args(session_uuid), input));
        if (run.taken) {
            // The host's own session id wins when it reports a different one, and it is published
            // again.
            if (run.session_id && *run.session_id != session_uuid) {
                log(fmt::format("host session id changed: {} -> {}", session_uuid, *run.session_id));
                session_uuid = *run.session_id;
                publish_state();
            }
            // Marked only now: a try that failed names a session that never began.
            if (auto m = mark_session_taken(psyche_id, session_uuid); !m)
                log("session-taken write failed: " + m.error());
            log(fmt::format("init_session: session {} started", session_uuid));
            return true;
        }
        log(fmt::format("init_session: attempt {}/{} failed: {}", attempt, INIT_TRIES, describe_failure(run)));
        // Giving up early needs both conditions: the program could not start and is not on PATH. A
        // found program that fails keeps being retried.
        if (!run.started && !program_on_path(cli_binary)) {
            log(fmt::format("init_session: host program {} not found; giving up", cli_binary));
            break;  // it will not appear in the next seconds: the start reports the failure now
        }
    }
    // Every try failed or a stop came: the saved id and launch time are put back.
    session_uuid = previous_uuid;
    last_fresh_launch = previous_launch;
    if (!session_uuid.empty()) {
        publish_state();  // the session that goes on is the one readers must see
    } else {
        std::error_code ec;  // no session started: the file must not name one
        // A removal error is ignored through ec.
        fs::remove(perch_dir(psyche_id) / "wrapper-state.json", ec);
    }
    return false;
}

ResumeResult WrapperState::resume_session_with_exit(std::string_view message) {
    std::string input(message);
    // The passive context follows the message in the run's standard input.
    input += compose_passive_context();
    HostRun run = run_host(request_for(*this, cli_binary, resume_args(session_uuid), std::move(input)));
    // The result is filled in even on failure, so callers can tell a run that never started from
    // one that was not taken.
    ResumeResult r{run.started, run.taken, run.exit_code, run.answer};
    if (!run.taken) {
        log("resume failed: " + describe_failure(run));
        return r;
    }
    if (run.session_id && *run.session_id != session_uuid) {
        log(fmt::format("host session id changed: {} -> {}", session_uuid, *run.session_id));
        session_uuid = *run.session_id;
        publish_state();
    }
    // Refreshed at every resume: a row not written now (its lock not had) is written by the next.
    if (auto row = append_session_entry(self_id, session_uuid, "pulse"); !row)
        log("sessions log pulse row not written: " + row.error().text());
    return r;
}

std::optional<std::string> WrapperState::resume_session_checked(std::string_view message) {
    // Only the answer is returned. The started and taken flags and the exit code are dropped, and
    // a failure is already logged by resume_session_with_exit.
    return resume_session_with_exit(message).answer;
}

bool WrapperState::final_session(std::string_view message) {
    const ResumeResult r = resume_session_with_exit(message);
    // Returns false only when the host could not be started. A run that started but was not taken
    // has its message recorded as undelivered, and true is still returned.
    if (!r.started) return false;
    log(fmt::format("final session exited code={}; wrapper exiting", r.exit_code));
    if (!r.taken) {
        record_undelivered(message, r.exit_code);
        log(fmt::format("final session not taken; signoff ({} bytes) kept in undelivered.jsonl", message.size()));
    }
    return true;
}

// Tier 1 resumes with the current program. Tier 2 runs only when VYK_FALLBACK_HOST is non-empty.
void WrapperState::handle_pulse_trigger_recovery(std::string_view message) {
    log("pulse recovery tier 1: resuming the pulse again");
    if (resume_session_with_exit(message).taken) {
        log("pulse recovery tier 1 succeeded");
        return;
    }
    const auto fallback = env_nonempty("VYK_FALLBACK_HOST");
    if (!fallback) {
        log("pulse recovery failed: no fallback host (VYK_FALLBACK_HOST unset)");
        return;
    }
    log("pulse recovery tier 2: " + *fallback);
    const std::string primary = cli_binary;
    // On success the fallback stays in cli_binary for later runs. On failure the primary is
    // restored.
    cli_binary = *fallback;
    if (resume_session_with_exit(message).taken) {
        log("pulse recovery tier 2 succeeded; cli_binary=" + cli_binary);
        return;
    }
    cli_binary = primary;
    log("pulse recovery failed");
}

void WrapperState::deliver_markers(std::string_view answer, std::string_view message) {
    // Markers are handled in answer order, each delivery guarded on its own, so one failure does
    // not stop the rest.
    for (const Marker& m : parse_markers(answer)) {
        if (m.type == "REPLY") {
            // A REPLY goes to the from attribute of the triggering event, or to self_id when there
            // is none.
            std::string target = parse_event_from_attr(message).value_or(self_id);
            if (target == psyche_id || !validate_id(target)) {
                // Our own id would feed the reply back to us (echo briefs carry it); a bad one
                // could reach no perch.
                log(fmt::format("[MARKER] REPLY sender {} is not a reply target; to {} instead", quote_debug(target),
                                self_id));
                target = self_id;
            }
            log(fmt::format("[MARKER] REPLY to {}: {} chars", target, m.content.size()));
            run_guarded([&] { deliver_body(target, psyche_id, m.content); });
        } else if (m.type == "NOTIFY") {
            log(fmt::format("[MARKER] NOTIFY to {}: {} chars", self_id, m.content.size()));
            run_guarded([&] { deliver_body(self_id, psyche_id, m.content); });
        } else {
            log("[MARKER] unknown marker type: " + m.type);
        }
    }
}

std::vector<std::string> WrapperState::emit_inwrapper_boot(std::string_view self_id, std::string_view session_uuid) {
    const auto status = read_psyche_status(self_id);
    // The generation falls back to 1 when the psyche status cannot be read.
    const uint32_t generation = status ? status->generation : 1;
    std::vector<std::string> faults;
    // The seal comes before the boot row, and both are attempted even if the seal fails. Failures
    // are returned as text for the caller, not logged here.
    if (auto sealed = seal_and_rotate(self_id, generation); !sealed)
        faults.push_back("sessions log not sealed: " + sealed.error().text());
    if (auto row = append_session_entry(self_id, session_uuid, "boot"); !row)
        faults.push_back("sessions log boot row not written: " + row.error().text());
    return faults;
}

}  // namespace vyk
