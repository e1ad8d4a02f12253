#include "hooks/cleanup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "hooks/hook_input.h"
#include "hooks/hook_output.h"
#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/record.h"
#include "perch/session_index.h"
#include "perch/stop.h"
#include "sys/budget.h"
#include "sys/fd.h"
#include "sys/json.h"
#include "sys/utf8.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// A record that does not parse may be caught mid-write by an older writer: it is read once more
// after this long before it counts as broken.
constexpr std::chrono::milliseconds kReread{50};

std::string resolve_session(const std::optional<std::string>& given) {
    if (given) return *given;
    if (const char* v = std::getenv("VYK_SESSION_ID"); v && is_valid_utf8(v)) return v;
    return fallback_session_id();
}

std::optional<std::string> read_text(const fs::path& p) {
    FileRead r = read_info_bytes(p);
    if (r.error) return std::nullopt;
    return std::move(r.bytes);
}

}  // namespace

void print_status_line(std::string_view icon, std::string_view message) {
    std::fprintf(stderr, "\x1b[36m%.*s %.*s\x1b[0m\n", static_cast<int>(icon.size()), icon.data(),
                 static_cast<int>(message.size()), message.data());
}

void run_cleanup_session(const std::optional<std::string>& session_id) {
    const std::string session = resolve_session(session_id);
    clear_session_cache();
    // An empty id would match every perch recorded without a session.
    if (session.empty()) return;
    // The id as the record writers store it, escapes included, so that it cannot reach past its field.
    const std::string needle = "\"session_id\":" + dump_compact(Json(session));
    const fs::path vykery = vykery_dir();
    std::error_code ec;
    fs::directory_iterator it(vykery, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path dir = it->path();
        std::error_code sec;
        // symlink_status: a link planted in the vykery directory is never followed.
        if (!fs::is_directory(fs::symlink_status(dir, sec))) continue;
        auto text = read_text(dir / "info.json");
        if (!text || text->find(needle) == std::string::npos) continue;
        const std::string id = to_valid_utf8(dir.filename().native());
        auto info = InfoJson::parse(*text);
        if (!info) {
            const auto wait = budget_wait(kReread);
            if (wait < kReread) continue;
            std::this_thread::sleep_for(wait);
            text = read_text(dir / "info.json");
            if (!text || text->find(needle) == std::string::npos) continue;
            info = InfoJson::parse(*text);
        }
        if (info && info->state == PerchState::Psyche) continue;
        // The perch's poll as the kernel names it (the holder of its lock), not the pid the record
        // names: that may be any process by now, another home's poll among them; a record that
        // does not parse hides no poll either.
        (void)end_perch_poll(id);
        if (!info || info->state == PerchState::Working) {
            std::error_code rec;
            fs::remove_all(dir, rec);
            unindex_session(id, session);
        } else {
            clear_perch_markers(dir);
        }
        print_status_line("\u2716", "CLEANED:" + id + " (session cleanup)");
    }
}

void run_cleanup_hook(const std::optional<std::string>& argument) {
    if (argument) return run_cleanup_session(argument);
    const auto fields = read_hook_input().step({InputKey::session_id, InputKey::reason});
    if (fields[1] == std::optional<std::string>("clear")) return;
    run_cleanup_session(fields[0]);
}

}  // namespace vyk
