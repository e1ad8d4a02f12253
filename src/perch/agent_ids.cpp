/*
 * Reads, rewrites and refreshes the project's agent-id list. `load` sorts the file into missing,
 * readable or corrupt and turns both stored entry forms (bare id strings, or objects holding "id"
 * and "last_active") into entries. `bump_at` takes the lock from `lock_shared_file`, loads the
 * list, moves a corrupt file aside, updates or appends one entry and replaces the file through
 * `write_to`. Reads take no lock.
 */
#include "perch/agent_ids.h"

#include <sys/stat.h>


#include <fmt/format.h>

#include "perch/file_locks.h"
#include "sys/atomic_file.h"
#include "sys/fd.h"
#include "sys/json.h"
#include "sys/output.h"
#include "sys/time.h"
#include "sys/trace.h"
#include "sys/utf8.h"

namespace vyk::agent_ids {
namespace {

namespace fs = std::filesystem;

// `corrupt` means the file exists but could not be read, was not UTF-8 or was not JSON; a bump
// moves such a file aside before it writes.
enum class Found { missing, ok, corrupt };

struct Loaded {
    LiveAgentIds list;
    Found found = Found::missing;
};

LiveAgentIds empty_list() { return LiveAgentIds{}; }

Loaded load(const fs::path& path) {
    Loaded out;
    out.list = empty_list();
    std::error_code ec;
    if (!fs::exists(path, ec)) return out;
    // Every return from here until the parse succeeds leaves the list empty and the file marked
    // corrupt, so a bump moves it aside instead of overwriting it.
    out.found = Found::corrupt;

    const FileRead r = read_whole_file(path.c_str(), {.follow_links = true});  // the project's file
    if (r.error) return out;
    const std::string& text = r.bytes;
    if (!is_valid_utf8(text)) return out;
    auto parsed = parse_json_strict(text);
    if (!parsed) {
        write_stderr(fmt::format("[agent_ids] malformed JSON at {}: {} \xE2\x80\x94 treating as empty\n", path.string(),
                                 parsed.error()));
        return out;
    }
    // Any valid JSON counts as ok, even one that is not an object or lacks an "ids" array; the
    // list then stays empty and the next bump overwrites the file.
    out.found = Found::ok;
    const Json& j = *parsed;
    const auto version = json_uint(j, "version");
    // A file without "version" is read as version 1.
    out.list.version = version ? static_cast<uint32_t>(*version) : 1;
    out.list.last_used = json_string(j, "last_used").value_or("");

    // Entries without a time of their own, such as bare id strings, take the file's modification
    // time, so each bare id in a file last written at 12:00 gets last_active 12:00Z.
    const std::string backfill = file_mtime_iso(path);
    if (!j.is_object()) return out;
    auto ids = j.find("ids");
    if (ids == j.end() || !ids->is_array()) return out;
    for (const Json& e : *ids) {
        if (e.is_string()) {
            out.list.ids.push_back({e.get<std::string>(), backfill});
        } else if (e.is_object()) {
            std::string id = json_string(e, "id").value_or("");
            // Objects without a non-empty "id" are skipped, as are entries of any other JSON kind.
            if (id.empty()) continue;
            std::string last = json_string(e, "last_active").value_or("");
            out.list.ids.push_back({std::move(id), last.empty() ? backfill : std::move(last)});
        }
    }
    return out;
}

// Moves an unreadable list out of the way so that the bump replacing it loses nothing.
bool set_aside(const fs::path& path) {
    auto moved = set_aside_corrupt(path);
    if (trace_enabled()) {
        const std::string line = moved ? "moved " + path.string() + " to " + moved->string() : moved.error();
        write_stderr("[agent_ids] " + line + "\n");
    }
    return moved.has_value();
}

}  // namespace

fs::path live_agent_ids_path() { return fs::path(".claude") / "LIVE_AGENT_IDS.json"; }

LiveAgentIds read() { return read_from(live_agent_ids_path()); }

LiveAgentIds read_from(const fs::path& path) { return load(path).list; }

Status write_to(const fs::path& path, const LiveAgentIds& list) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
    }
    Json ids = Json::array();
    for (const AgentEntry& e : list.ids) {
        Json entry = Json::object();
        entry["id"] = e.id;
        entry["last_active"] = e.last_active;
        ids.push_back(std::move(entry));
    }
    Json j = Json::object();
    j["version"] = 2;
    j["ids"] = std::move(ids);
    j["last_used"] = list.last_used;
    // The list lies in the user's project, not in the home: its mode stays the user's choice.
    return atomic_write_string(path, dump_pretty(j, 2), FileBits::kept);
}

Status bump(std::string_view id, BumpKind kind) { return bump_at(live_agent_ids_path(), id, kind); }

Status bump_at(const fs::path& path, std::string_view id, BumpKind kind) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // The list lies in the user's project: its lock lives in the home, not beside it. Without
    // the lock nothing is written: another writer's change would be lost.
    const auto lock = lock_shared_file(path);
    if (!lock) return fail(fmt::format("the agent-id list {} was not updated: {}", path.string(), lock.error()));
    Loaded loaded = load(path);
    // If the corrupt file cannot be moved aside, nothing is written and the bump still returns
    // success, leaving the unreadable file as it was.
    if (loaded.found == Found::corrupt && !set_aside(path)) return {};
    LiveAgentIds& list = loaded.list;

    const std::string now = current_iso_utc();
    bool found = false;
    // Only the first entry with this id is refreshed; a later duplicate keeps its old time.
    for (AgentEntry& e : list.ids) {
        if (e.id == id) {
            e.last_active = now;
            found = true;
            break;
        }
    }
    if (!found) list.ids.push_back({std::string(id), now});
    // Start and Revive have the values 0 and 1, so only those two kinds move last_used.
    if (static_cast<uint8_t>(kind) < 2) list.last_used = std::string(id);
    list.version = 2;
    (void)write_to(path, list);
    return {};
}

std::string current_iso_utc() { return format_utc_rfc3339(); }

// A text that does not parse gives 0, the same value as the epoch itself.
int64_t iso_to_epoch(std::string_view t) { return parse_rfc3339(t).value_or(0); }

std::string file_mtime_iso(const fs::path& path) {
    struct stat st {};
    int64_t secs = 0;
    // `stat` follows links; a failed stat or a time at or before the epoch leaves 0, which formats
    // as the epoch.
    if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec > 0) secs = st.st_mtim.tv_sec;
    return format_utc_rfc3339(secs);
}

}  // namespace vyk::agent_ids
