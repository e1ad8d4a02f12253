#include "perch/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "sys/atomic_file.h"
#include "sys/dirs.h"
#include "sys/env.h"
#include "sys/fatal.h"
#include "sys/fd.h"
#include "sys/passwd.h"
#include "sys/time.h"
#include "sys/utf8.h"

namespace vyk {
namespace {

// Why neither the environment nor the password file gave a home.
std::string no_home_cause() {
    return "HOME is not set and user id " + std::to_string(::geteuid()) + " has no home in /etc/passwd";
}

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

// Creates `p` (0700, missing parents 0700) unless something exists there; a racing creator is no
// failure. A path that cannot be looked at (a link loop, a name too long) stops.
void ensure_dir(const fs::path& p, std::string_view fatal_message) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return;
    const int err = errno;
    if (err != ENOENT) fatal_stop(fatal_message, path_text(p) + ": " + std::strerror(err));
    if (auto made = make_dirs(p, 0700, 0700); !made) fatal_stop(fatal_message, made.error());
}

// The home's own folders, the only entries of a home left open (a shared directory) that are
// looked into, and each checked to be ours when it is taken.
const std::vector<std::string_view> kHomeFolders{"vykery", "psyches", "status", "pulses",
                                                 "bin", "session-index", "suppressions", "locks"};

// The opening of a home's fatal stops: one it cannot look at, one it will not use.
struct HomeMessages {
    std::string_view unreachable;
    std::string_view refused;
};

// What stands at `p`, through a link at its end only when that link is ours: lstat, and a stat
// as well only for a link (the hot path stays one call). 0, or the errno of the look that failed;
// `foreign_link` names the owner of a link of another user's, not followed.
int look_through_own_link(const fs::path& p, struct stat& st, std::optional<uid_t>& foreign_link) {
    // A trailing "/" would have lstat follow the link it names.
    std::string bare = p.native();
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    if (::lstat(bare.c_str(), &st) != 0) return errno;
    if (!S_ISLNK(st.st_mode)) return 0;
    if (st.st_uid != ::geteuid()) {
        foreign_link = st.st_uid;
        return 0;
    }
    return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
}

// `nobody_else_above` of the home, once per thread for an absolute path found so: no other user
// can change the folders above it, and so no later look would find otherwise.
Status folders_above_are_ours(const fs::path& home) {
    thread_local std::string known;
    if (!known.empty() && home.native() == known) return {};
    auto above = nobody_else_above(home);
    if (above && home.is_absolute()) known = home.native();
    return above;
}

// The home's folder `name`, just made or found by `make`, is ours: in a home left open (a shared
// directory, or the root directory) another user could put one there between the look at the home and this use. One of
// theirs refuses the home, as the look would have; one of ours stays ours, since there only an
// entry's owner may move it. One gone since `make` is made again, once: another user who keeps
// putting one there and taking it away again refuses the home too. A folder that cannot be made
// is left to its use to say so.
void refuse_unless_ours(const HomeLook& look, std::string_view name, const std::function<void()>& make) {
    // A home closed to others takes no entry of theirs: nothing to look at (the hot path).
    if (look.access.kind != HomeAccess::Kind::left_open) return;
    const fs::path p = look.path / std::string(name);
    const uid_t me = ::geteuid();
    for (int tries = 0;; ++tries) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT) return;
            if (tries == 0) {
                make();
                continue;
            }
            fatal_stop(look.refusing, fmt::format("{}: its folder {} was taken away while it was made", path_text(look.path), name));
        }
        // A link of ours leads where the user chose; what it leads to must be ours too.
        if (st.st_uid == me && S_ISLNK(st.st_mode) && ::stat(p.c_str(), &st) != 0) return;
        if (st.st_uid == me) return;
        fatal_stop(look.refusing, fmt::format("{}: it holds {}, which belongs to user {}", path_text(look.path), name, st.st_uid));
    }
}

// The home's folder `name` with `below` joined, made for the user alone when missing (a failure
// stops with `fatal_message`), and checked to be ours.
fs::path home_folder(std::string_view name, std::string_view below, std::string_view fatal_message) {
    HomeLook look = look_at_home();
    if (look.refusal) fatal_stop(look.refusal->message(), look.refusal->cause());
    fs::path p = look.path / std::string(name);
    if (!below.empty()) p /= std::string(below);
    const auto make = [&] { ensure_dir(p, fatal_message); };
    make();
    refuse_unless_ours(look, name, make);
    return p;
}

// The home at `home`, made when missing (0700; the folders above it are not ours to narrow), or
// closed to other users when it is open to them: one stat, and more only when it is a link or
// open. A home that is not ours is refused: it would be another user's to read and to forge (and
// root's files in it would lock its owner out of them); an open one is looked into before it is
// used, since another user may have put something there.
HomeLook home_at(fs::path home, HomeMessages says) {
    HomeLook out{std::move(home), {}, std::nullopt, says.refused};
    struct stat st {};
    std::optional<uid_t> foreign_link;
    for (bool made = false;; made = true) {
        const int err = look_through_own_link(out.path, st, foreign_link);
        if (err == 0) break;
        if (err != ENOENT || made) fatal_stop(says.unreachable, path_text(out.path) + ": " + std::strerror(err));
        // Another user may make it meanwhile: what is there then is looked at as any home is.
        // The folders above it writable by nobody else (under any umask): another user could
        // otherwise put a home of theirs in its place.
        if (auto dirs = make_dirs(out.path, 0700, 0755); !dirs) fatal_stop(says.unreachable, dirs.error());
    }
    auto refuse = [&](std::string why, std::string entry) {
        out.access = {HomeAccess::Kind::refused, static_cast<unsigned>(st.st_mode & 07777), std::move(why),
                      std::move(entry)};
        out.refusal.emplace(std::string(says.refused), path_text(out.path) + ": " + out.access.why);
        return std::move(out);
    };
    if (foreign_link) return refuse(fmt::format("it is a symbolic link that belongs to user {}", *foreign_link), {});
    if (st.st_uid != ::geteuid()) return refuse(fmt::format("it belongs to user {}", st.st_uid), {});
    if (auto above = folders_above_are_ours(out.path); !above) return refuse(above.error(), {});
    if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return out;
    DirClosing closing = close_to_others(out.path, st, kHomeFolders);
    if (closing.kind == DirClosing::Kind::unsafe) return refuse(std::move(closing.why), std::move(closing.foreign_entry));
    out.access = {closing.kind == DirClosing::Kind::closed ? HomeAccess::Kind::closed : HomeAccess::Kind::left_open,
                  static_cast<unsigned>(st.st_mode & 07777), std::move(closing.why), {}};
    return out;
}

fs::path join_component(const fs::path& base, std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
        id.find('\0') != std::string_view::npos) {
        std::string quoted = "\"";
        quoted.append(id);
        quoted += '"';
        fatal_stop("Refusing an unsafe name as a path component", quoted);
    }
    return base / fs::path(std::string(id));
}

}  // namespace

fs::path platform_default() {
    if (auto v = env_nonempty("LOCALAPPDATA")) return fs::path(*v) / "qel";
    if (auto v = env_nonempty("XDG_DATA_HOME"); v && fs::path(*v).is_absolute()) return fs::path(*v) / "qel";
    if (auto v = env_nonempty("HOME")) return fs::path(*v) / ".local" / "share" / "qel";
    if (auto h = passwd_home()) return *h / ".local" / "share" / "qel";
    fatal_stop("No home directory for qel (set QEL_HOME, XDG_DATA_HOME or HOME)", no_home_cause());
}

HomeLook look_at_home() {
    if (auto v = env_nonempty("QEL_HOME"))
        return home_at(fs::path(*v), {"Failed to create QEL_HOME directory", "Refusing QEL_HOME"});
    return home_at(platform_default(), {"Failed to create qel home directory", "Refusing the qel home"});
}

fs::path qel_home() {
    HomeLook look = look_at_home();
    if (look.refusal) fatal_stop(look.refusal->message(), look.refusal->cause());
    return std::move(look.path);
}

fs::path vykery_dir() { return home_folder("vykery", {}, "Failed to create vykery directory"); }

fs::path perch_dir(std::string_view id) { return join_component(vykery_dir(), id); }
fs::path info_file(std::string_view id) { return perch_dir(id) / "info.json"; }
fs::path ready_file(std::string_view id) { return perch_dir(id) / "ready"; }
fs::path last_commune_epoch_path(std::string_view id) { return perch_dir(id) / ".last-commune-epoch"; }
fs::path has_messages_file(std::string_view id) { return perch_dir(id) / ".has-messages"; }

fs::path tracked_root_path() { return qel_home() / "psyches" / "tracked"; }
fs::path psyche_dir() { return home_folder("psyches", "tracked", "Failed to create psyche directory"); }
fs::path tracked_root() { return psyche_dir(); }
fs::path seed_path() { return tracked_root() / "seed"; }
fs::path agent_worktree_path(std::string_view name) { return join_component(tracked_root() / "agents", name); }
fs::path project_worktree_path(std::string_view name) {
    return join_component(tracked_root() / "projects", name);
}
fs::path echo_input_path(uint64_t epoch) {
    return psyche_dir() / ("echo-input-" + std::to_string(epoch) + ".jsonl");
}

fs::path status_dir() { return home_folder("status", {}, "Failed to create status directory"); }
fs::path pulse_dir() { return home_folder("pulses", {}, "Failed to create pulse directory"); }
fs::path bin_dir() { return home_folder("bin", {}, "Failed to create bin dir"); }

fs::path home_subfolder(std::string_view name) {
    HomeLook look = look_at_home();
    if (look.refusal) fatal_stop(look.refusal->message(), look.refusal->cause());
    fs::path p = look.path / std::string(name);
    const auto make = [&] { (void)make_dirs(p); };  // a failure shows in its use
    make();
    refuse_unless_ours(look, name, make);
    return p;
}
fs::path last_seen_version_path() { return qel_home() / "last-seen-version.json"; }

void write_last_commune_epoch(std::string_view id, uint64_t secs) {
    (void)atomic_write_string(last_commune_epoch_path(id), std::to_string(secs));
}

void touch_last_commune_epoch(std::string_view id) {
    write_last_commune_epoch(id, static_cast<uint64_t>(now_epoch_secs()));
}

std::optional<int64_t> read_last_commune_epoch(std::string_view id) {
    const FileRead file = read_whole_file(last_commune_epoch_path(id).c_str());
    if (file.error) return std::nullopt;
    std::string_view text = file.bytes;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    int64_t secs = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return secs;
}

std::string fallback_session_id() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (s < 0) fatal_stop("System clock before UNIX epoch", std::to_string(-s) + "s before the epoch");
    return std::to_string(s) + "-" + std::to_string(::getpid());
}

std::string to_forward_slash(const fs::path& path) {
    std::string s = path_text(path);
    for (char& c : s)
        if (c == '\\') c = '/';
    if (s.rfind("//?/", 0) == 0) s.erase(0, 4);
    return s;
}

std::string encode_project_path(const fs::path& path) {
    const std::string s = path_text(path);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            out += keep ? static_cast<char>(c) : '-';
            ++i;
            continue;
        }
        // One "-" per non-ASCII character: skip its continuation bytes (the text is valid UTF-8).
        out += '-';
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

fs::path user_profile_dir() {
    if (auto v = env_nonempty("USERPROFILE")) return fs::path(*v);
    if (auto v = env_nonempty("HOME")) return fs::path(*v);
    if (auto h = passwd_home()) return *h;
    fatal_stop("No home directory for the host's configuration (set CLAUDE_CONFIG_DIR or HOME)", no_home_cause());
}

fs::path claude_config_dir() {
    if (auto v = env_nonempty("CLAUDE_CONFIG_DIR")) return fs::path(*v);
    return user_profile_dir() / ".claude";
}

fs::path claude_projects_root() { return claude_config_dir() / "projects"; }

}  // namespace vyk
