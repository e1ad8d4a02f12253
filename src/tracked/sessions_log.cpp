/*
 * Keeps each agent's sessions.log in its worktree as one compact JSON object per line, with ts,
 * session_uuid and trigger. append_session_entry rewrites the whole file under a lock on the
 * worktree directory, refreshing a matching row or adding one. seal_and_rotate, under the same
 * lock, commits the log as "sessions: <id> seal gen <n>" and then empties it.
 * highest_sealed_generation reads those subjects back from git log, so that subject format is the
 * contract between the two.
 */
#include "tracked/sessions_log.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "perch/paths.h"
#include "sys/atomic_file.h"
#include "sys/file_lock.h"
#include "sys/json.h"
#include "sys/text.h"
#include "sys/time.h"
#include "sys/utf8.h"
#include "tracked/git.h"
#include "tracked/commit.h"
#include "tracked/tracked.h"
#include "tracked/error.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// Used both as the file name in the worktree and as the pathspec given to git.
constexpr const char* LOG_NAME = "sessions.log";

// The whole file; nothing when it does not exist; an error when it exists but cannot be read.
Result<std::optional<std::string>> read_log(const fs::path& path) {
    std::error_code ec;
    // Existence is checked without following links. An absent file gives an empty optional, which
    // is distinct from an empty file.
    if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<std::string>();
    // Never through a link: the rows of another log would be copied into this one.
    FileRead r = read_whole_file(path.c_str());
    if (r.error) return fail(fmt::format("cannot read {}: {}", printable(path.native()), read_error_text(r, {})));
    return std::optional<std::string>(std::move(r.bytes));
}

}  // namespace

// Case-sensitive; only these four words are accepted.
bool validate_trigger(std::string_view t) { return t == "boot" || t == "pulse" || t == "commune" || t == "signoff"; }

std::vector<SessionEntry> parse_session_lines(std::string_view text) {
    std::vector<SessionEntry> rows;
    size_t start = 0;
    // `<=` lets a last line without a trailing newline be read. For "a\n" the pieces are "a" and
    // then "", and the empty piece is skipped.
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        const std::string_view piece = text.substr(start, nl - start);
        start = nl + 1;
        if (piece.empty()) continue;
        auto json = parse_json_strict(piece);
        // Lines that are not strict JSON objects, or that lack any of the three string fields, are
        // dropped. They vanish from the file the next time append_session_entry rewrites it.
        if (!json || !json->is_object()) continue;
        auto ts = json_string(*json, "ts");
        auto uuid = json_string(*json, "session_uuid");
        auto trigger = json_string(*json, "trigger");
        if (ts && uuid && trigger) rows.push_back({*ts, *uuid, *trigger});
    }
    return rows;
}

std::string compose_session_line(std::string_view ts, std::string_view session_uuid, std::string_view trigger) {
    Json row = Json::object();
    row["ts"] = std::string(ts);
    row["session_uuid"] = std::string(session_uuid);
    row["trigger"] = std::string(trigger);
    // One row per line, ended by "\n", as parse_session_lines expects.
    return dump_compact(row) + "\n";
}

std::string session_timestamp_now() { return format_utc_rfc3339(); }

TrackedResult<void> append_session_entry(std::string_view agent_id, std::string_view session_uuid,
                                         std::string_view trigger) {
    // Both checks run before any worktree is created or any file is touched.
    if (!validate_id_chars(agent_id)) return fail(TrackedError::invalid_id(std::string(agent_id)));
    if (!validate_trigger(trigger)) return fail(TrackedError::invalid_trigger(std::string(trigger)));
    auto worktree = ensure_agent_worktree(agent_id);
    if (!worktree) return fail(worktree.error());
    // Writers are separate processes (start, wrapper, signoff); the lock on the worktree itself
    // puts no new file where git or the migration would see it.
    const auto lock = FileLock::on_directory(*worktree);
    if (!lock) return fail(TrackedError::io(lock.error()));
    const fs::path path = *worktree / LOG_NAME;
    auto text = read_log(path);
    if (!text) return fail(TrackedError::io(text.error()));
    // A missing file reads as "". Bad UTF-8 is repaired before parsing.
    std::vector<SessionEntry> rows = parse_session_lines(to_valid_utf8(text->value_or("")));
    const std::string now = session_timestamp_now();
    bool found = false;
    // Only the first row with the same uuid and trigger gets the new time. For rows (u1,boot) and
    // (u1,pulse), appending (u1,pulse) updates the second row, while (u2,boot) adds a third row.
    for (SessionEntry& row : rows) {
        if (row.session_uuid == session_uuid && row.trigger == trigger) {
            row.ts = now;
            found = true;
            break;
        }
    }
    if (!found) rows.push_back({now, std::string(session_uuid), std::string(trigger)});
    std::string out;
    for (const SessionEntry& row : rows) out += compose_session_line(row.ts, row.session_uuid, row.trigger);
    // The whole file is replaced at once while the lock is still held; the lock is released when
    // `lock` goes out of scope at return.
    if (auto w = atomic_write_string(path, out); !w) return fail(TrackedError::io(w.error()));
    return {};
}

TrackedResult<void> seal_and_rotate(std::string_view agent_id, uint32_t generation) {
    if (!validate_id_chars(agent_id)) return fail(TrackedError::invalid_id(std::string(agent_id)));
    auto worktree = ensure_agent_worktree(agent_id);
    if (!worktree) return fail(worktree.error());
    // Held from the read to the emptying, so a row appended meanwhile is never wiped uncommitted.
    const auto lock = FileLock::on_directory(*worktree);
    if (!lock) return fail(TrackedError::io(lock.error()));
    const fs::path path = *worktree / LOG_NAME;
    auto text = read_log(path);
    // A read failure, a missing log or a whitespace-only log all return success without a commit.
    if (!text || !text->has_value() || trim_white_space(**text).empty()) return {};
    // The commit comes before the emptying, so if the commit fails the rows stay in the file for
    // the next seal.
    if (auto c = commit_agent_payload(agent_id, {LOG_NAME}, fmt::format("sessions: {} seal gen {}", agent_id, generation));
        !c)
        return fail(c.error());
    if (auto w = atomic_write_string(path, ""); !w) return fail(TrackedError::io(w.error()));
    return {};
}

// Takes no lock and creates no worktree; an absent worktree directory gives nothing.
std::optional<uint32_t> highest_sealed_generation(std::string_view agent_id) {
    if (!validate_id_chars(agent_id)) return std::nullopt;
    const fs::path worktree = agent_worktree_path(agent_id);
    std::error_code ec;
    if (!fs::is_directory(worktree, ec)) return std::nullopt;
    // Lists the subjects of the commits that touched the log.
    auto subjects = run_git_with_timeout({"-C", git_path_arg(worktree), "log", "--format=%s", "--", LOG_NAME},
                                         std::nullopt, GIT_QUERY_TIMEOUT);
    // Any git failure looks the same as "never sealed".
    if (!subjects) return std::nullopt;
    const std::string prefix = fmt::format("sessions: {} seal gen ", agent_id);
    std::optional<uint32_t> highest;
    std::string_view rest = *subjects;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // The prefix includes the id, so subjects that name another agent do not match.
        if (!line.starts_with(prefix)) continue;
        const std::string_view digits = line.substr(prefix.size());
        uint32_t gen = 0;
        const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), gen);
        // The whole rest must be digits that fit in uint32, so "12x" or an overflowing number is
        // skipped. The result is the numeric maximum, not the newest commit: for gens 3, 12 and 7
        // it is 12.
        if (err == std::errc() && end == digits.data() + digits.size() && (!highest || gen > *highest)) highest = gen;
    }
    return highest;
}

}  // namespace vyk
