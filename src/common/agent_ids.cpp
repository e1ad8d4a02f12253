/*
 * Keeps the list of live agent ids in a JSON file. load reads it leniently and also gives a
 * verdict: missing, ok or corrupt. bump_at reads, updates one entry and writes the whole list back
 * under a file lock, setting a corrupt file aside first. iso_to_epoch and format_utc convert the
 * timestamps it stores.
 */
#include "common/agent_ids.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/file_lock.h"
#include "common/json.h"
#include "common/time.h"
#include "common/trace.h"
#include "common/utf8.h"
#include "common/vykery.h"

namespace vyk::agent_ids {
namespace {

// corrupt: a file exists but could not be read, was not UTF-8 or did not parse.
enum class Found { missing, ok, corrupt };

struct Loaded {
    LiveAgentIds list;
    Found found = Found::missing;
};

LiveAgentIds empty_list() { return LiveAgentIds{}; }

std::string format_utc(int64_t secs) {
    const time_t t = static_cast<time_t>(secs);
    std::tm tm{};
    // A time the system cannot break down is replaced by the present moment.
    if (::gmtime_r(&t, &tm) == nullptr) {
        const time_t now = std::time(nullptr);
        ::gmtime_r(&now, &tm);
    }
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

Loaded load(const fs::path& path) {
    Loaded out;
    out.list = empty_list();
    std::error_code ec;
    if (!fs::exists(path, ec)) return out;
    // From here every early return gives an empty list marked corrupt, so bump_at moves the file
    // aside before replacing it.
    out.found = Found::corrupt;

    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    if (!in || !(ss << in.rdbuf()) || in.bad()) return out;
    const std::string text = ss.str();
    if (!is_valid_utf8(text)) return out;
    auto parsed = parse_json_strict(text);
    if (!parsed) {
        std::fprintf(stderr, "[agent_ids] malformed JSON at %s: %s \xE2\x80\x94 treating as empty\n", path.c_str(),
                     parsed.error().c_str());
        return out;
    }
    out.found = Found::ok;
    const Json& j = *parsed;
    const auto version = json_uint(j, "version");
    // A file without "version" counts as version 1.
    out.list.version = version ? static_cast<uint32_t>(*version) : 1;
    out.list.last_used = json_string(j, "last_used").value_or("");

    const std::string backfill = file_mtime_iso(path);
    if (!j.is_object()) return out;
    auto ids = j.find("ids");
    if (ids == j.end() || !ids->is_array()) return out;
    for (const Json& e : *ids) {
        if (e.is_string()) {
            // Bare string entries take the file's modification time as their last activity.
            // Objects without an id and entries of any other type are dropped. Duplicates are kept
            // as read.
            out.list.ids.push_back({e.get<std::string>(), backfill});
        } else if (e.is_object()) {
            std::string id = json_string(e, "id").value_or("");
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
        std::fprintf(stderr, "[agent_ids] %s\n", line.c_str());
    }
    return moved.has_value();
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    // digits("1234", 0, 4, y) sets y to 1234; a non-digit or too short a string gives false.
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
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
    // Always written in the object form as version 2, whatever version was read.
    j["version"] = 2;
    j["ids"] = std::move(ids);
    j["last_used"] = list.last_used;
    return atomic_write_string(path, dump_pretty(j, 2));
}

void bump(std::string_view id, BumpKind kind) { bump_at(live_agent_ids_path(), id, kind); }

void bump_at(const fs::path& path, std::string_view id, BumpKind kind) {
    std::error_code ec;
    // Directory errors are ignored here; they surface as a failed write, whose status is
    // discarded.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // The lock is held from the read through the write, so bumps taking it do not interleave.
    const FileLock lock = FileLock::for_file(path);
    Loaded loaded = load(path);
    // An unreadable file that cannot be moved aside is left as it is, and nothing is written.
    if (loaded.found == Found::corrupt && !set_aside(path)) return;
    LiveAgentIds& list = loaded.list;

    const std::string now = current_iso_utc();
    bool found = false;
    for (AgentEntry& e : list.ids) {
        // Only the first entry with this id is updated; an unknown id is appended at the end.
        if (e.id == id) {
            e.last_active = now;
            found = true;
            break;
        }
    }
    if (!found) list.ids.push_back({std::string(id), now});
    // Only kinds whose underlying value is below 2 make this id the last used one.
    if (static_cast<uint8_t>(kind) < 2) list.last_used = std::string(id);
    list.version = 2;
    (void)write_to(path, list);
}

std::string current_iso_utc() { return format_utc(now_epoch_secs()); }

int64_t iso_to_epoch(std::string_view t) {
    int y, mo, d, h, mi, s;
    // Needs at least "YYYY-MM-DDTHH:MM:SS" and a zone, 20 characters; the separator may be T, t or
    // a blank.
    if (!digits(t, 0, 4, y) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
        !digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, h) ||
        t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s))
        return 0;
    if (!valid_civil_date(y, mo, d) || h > 23 || mi > 59 || s > 60) return 0;
    size_t i = 19;
    // Fraction digits are checked and skipped; they do not change the result.
    if (i < t.size() && t[i] == '.') {
        const size_t first = ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        if (i == first) return 0;
    }
    if (i >= t.size()) return 0;
    int64_t offset = 0;
    if (t[i] == 'Z' || t[i] == 'z') {
        ++i;
    } else if (t[i] == '+' || t[i] == '-') {
        int oh, om;
        if (!digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(t, i + 4, 2, om) ||
            oh > 23 || om > 59)
            return 0;
        // "+01:00" gives 3600, which is subtracted: "1970-01-01T01:00:00+01:00" yields 0.
        offset = (oh * 60 + om) * 60 * (t[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return 0;
    }
    if (i != t.size()) return 0;
    // Every malformed input also gives 0; "1970-01-02T00:00:00Z" gives 86400.
    return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
}

std::string file_mtime_iso(const fs::path& path) {
    struct stat st {};
    int64_t secs = 0;
    // A failed stat or a non-positive time gives 0, formatted as "1970-01-01T00:00:00Z".
    if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec > 0) secs = st.st_mtim.tv_sec;
    return format_utc(secs);
}

}  // namespace vyk::agent_ids
