/*
 * Derives on-disk locations under a home directory from the environment on every call, creating
 * the directories callers write into and refusing path components that could leave their base. The
 * home comes from QEL_HOME or a platform default. The vykery, psyche, status, pulse and bin
 * directories hang off the home, and per-perch files hang off the vykery directory through
 * join_component. Whole-file replacement writes a temporary sibling and renames it, which
 * append_project_history uses under the record's file lock after reading and merging info.json.
 * The perch queries turn any read, parse or process failure into a negative answer.
 */
#include "common/vykery.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "common/fatal.h"
#include "common/file_lock.h"
#include "common/json.h"
#include "common/spawn.h"
#include "common/utf8.h"

namespace vyk {
namespace {

std::optional<fs::path> passwd_home() {
    // The password database entry of the effective user is the last resort; an empty home field
    // counts as none, so callers never join onto "".
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

// Creates `p` with its parents unless something exists there; a racing creator is no failure.
void ensure_dir(const fs::path& p, std::string_view fatal_message) {
    std::error_code ec;
    // Anything already at `p` returns at once, a plain file included; an error from exists leaves
    // it false and creation is tried.
    if (fs::exists(p, ec)) return;
    fs::create_directories(p, ec);
    // The fatal stop carries the caller's message plus the system error text.
    if (ec && !fs::is_directory(p)) fatal_stop(fatal_message, ec.message());
}

fs::path join_component(const fs::path& base, std::string_view id) {
    // Refuses exactly the ids that would not stay one component below base. "" or "." names base
    // itself and ".." its parent. A "/" reaches deeper, or with a leading "/" replaces base, since
    // joining an absolute path discards the left side. A NUL would cut the name short for the C
    // calls. Example: "ab/../x" is refused for its slash.
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
        id.find('\0') != std::string_view::npos) {
        // The quotes make an empty or blank id visible in the message.
        std::string quoted = "\"";
        quoted.append(id);
        quoted += '"';
        fatal_stop("Refusing an unsafe name as a path component", quoted);
    }
    return base / fs::path(std::string(id));
}

// Paths may hold bytes that are not UTF-8; converting them here keeps every message and encoded
// name valid text.
std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

}  // namespace

std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    // A value that is not UTF-8 is treated exactly like an unset one, so each fallback chain moves
    // on to its next source.
    if (v == nullptr || *v == '\0' || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

fs::path platform_default() {
    // The first usable source wins. A relative XDG_DATA_HOME is skipped rather than resolved
    // against the current directory: XDG_DATA_HOME=data with HOME=/u gives /u/.local/share/qel.
    if (auto v = env_nonempty("LOCALAPPDATA")) return fs::path(*v) / "qel";
    if (auto v = env_nonempty("XDG_DATA_HOME"); v && fs::path(*v).is_absolute()) return fs::path(*v) / "qel";
    if (auto v = env_nonempty("HOME")) return fs::path(*v) / ".local" / "share" / "qel";
    if (auto h = passwd_home()) return *h / ".local" / "share" / "qel";
    fatal_stop("LOCALAPPDATA or USERPROFILE must be set on Windows", "HOME is not set and the user has no home");
}

fs::path qel_home() {
    // QEL_HOME is used verbatim, relative or not, and created with its parents; the platform
    // default is consulted only when it is unset, empty or not UTF-8.
    if (auto v = env_nonempty("QEL_HOME")) {
        fs::path home(*v);
        ensure_dir(home, "Failed to create QEL_HOME directory");
        return home;
    }
    fs::path home = platform_default();
    ensure_dir(home, "Failed to create qel home directory");
    return home;
}

fs::path vykery_dir() {
    // Each call re-resolves the home and re-checks both directories, so a directory removed
    // between calls is made again.
    fs::path p = qel_home() / "vykery";
    ensure_dir(p, "Failed to create vykery directory");
    return p;
}

// The id goes through join_component, so an unsafe id stops the invocation before any perch file
// path exists; the perch directory itself is not created.
fs::path perch_dir(std::string_view id) { return join_component(vykery_dir(), id); }
// These file paths inherit perch_dir's check and create only the home and vykery directories on
// the way.
fs::path info_file(std::string_view id) { return perch_dir(id) / "info.json"; }
fs::path ready_file(std::string_view id) { return perch_dir(id) / "ready"; }
fs::path last_commune_epoch_path(std::string_view id) { return perch_dir(id) / ".last-commune-epoch"; }

fs::path psyche_dir() {
    fs::path p = qel_home() / "psyches" / "tracked";
    ensure_dir(p, "Failed to create psyche directory");
    return p;
}
// Seed, worktree and echo-input paths all sit under home/psyches/tracked, which every call here
// creates.
fs::path tracked_root() { return psyche_dir(); }
fs::path seed_path() { return tracked_root() / "seed"; }
// Only the final name is checked; the agents and projects parents are neither validated nor
// created.
fs::path agent_worktree_path(std::string_view name) { return join_component(tracked_root() / "agents", name); }
fs::path project_worktree_path(std::string_view name) {
    return join_component(tracked_root() / "projects", name);
}
fs::path echo_input_path(uint64_t epoch) {
    // Example: epoch 1700 gives tracked/echo-input-1700.jsonl.
    return psyche_dir() / ("echo-input-" + std::to_string(epoch) + ".jsonl");
}

fs::path status_dir() {
    fs::path p = qel_home() / "status";
    ensure_dir(p, "Failed to create status directory");
    return p;
}
fs::path pulse_dir() {
    fs::path p = qel_home() / "pulses";
    ensure_dir(p, "Failed to create pulse directory");
    return p;
}
fs::path bin_dir() {
    fs::path p = qel_home() / "bin";
    ensure_dir(p, "Failed to create bin dir");
    return p;
}
// Only the home is created; the file itself is not.
fs::path last_seen_version_path() { return qel_home() / "last-seen-version.json"; }

// Example: agent_branch("x") is "a-x"; the name is neither checked nor escaped.
std::string agent_branch(std::string_view name) { return std::string("a-").append(name); }
std::string project_branch(std::string_view name) { return std::string("p-").append(name); }

Result<fs::path> set_aside_corrupt(const fs::path& path) {
    // The suffix is the current epoch second, so two set-asides within one second rely on the
    // numbered candidates below.
    const std::string base = path.string() + ".corrupt-" + std::to_string(now_epoch_secs());
    fs::path target = base;
    std::error_code ec;
    // Tries base, then base-2 through base-99. symlink_status makes a dangling link count as
    // taken. The loop stops at the first free name or after base-99.
    for (int n = 2; fs::exists(fs::symlink_status(target, ec)) && n < 100; ++n) target = base + "-" + std::to_string(n);
    // When the rename fails, the original stays where it was and the error text is returned.
    fs::rename(path, target, ec);
    if (ec) return fail("cannot move " + path.string() + " aside: " + ec.message());
    return target;
}

Status atomic_write_string(const fs::path& path, std::string_view text) {
    // The counter is shared by every target and thread; combined with the pid it keeps temporaries
    // of different writers apart.
    static std::atomic<unsigned> counter{0};
    std::string name = path.filename().native();
    // A filename that is empty or not UTF-8 gets a fixed stem; only the temporary's name is
    // affected, and the rename still targets `path`.
    if (name.empty() || !is_valid_utf8(name)) name = "epoch";
    const fs::path dir = path.parent_path();
    // A name unique to this writer: two writers of one target never share a temporary file.
    fs::path tmp;
    int fd = -1;
    // O_EXCL makes creation fail on an existing file instead of opening it. Only EEXIST moves on
    // to the next counter value, for at most 100 attempts; any other error ends the loop at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir / (name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp");
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return fail("create " + path_text(tmp) + ": " + std::strerror(errno));
    size_t off = 0;
    // write may store fewer bytes than asked, so the loop resumes from `off` until all of `text`
    // is out; an empty text yields an empty file.
    while (off < text.size()) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        // An interrupted write is retried without advancing.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that stores zero bytes is reported as EIO, so the loop cannot spin without
            // progress.
            const int e = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail("write " + path_text(tmp) + ": " + std::strerror(e));
        }
        off += static_cast<size_t>(n);
    }
    // close can report a deferred write error, so its result decides success too.
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return fail("write " + path_text(tmp) + ": " + std::strerror(e));
    }
    // The temporary sits in the target's own directory, so the rename replaces the target in one
    // step on one file system: a reader sees the old content or the new, never a mix.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return fail("rename " + path_text(tmp) + " to " + path_text(path) + ": " + std::strerror(e));
    }
    return {};
}

// Any write error is dropped; because the write is atomic, the previous cursor file, if any, stays
// whole.
void write_last_commune_epoch(std::string_view id, uint64_t secs) {
    (void)atomic_write_string(last_commune_epoch_path(id), std::to_string(secs));
}

void touch_last_commune_epoch(std::string_view id) {
    // now_epoch_secs never returns a negative value, so this cast cannot wrap.
    write_last_commune_epoch(id, static_cast<uint64_t>(now_epoch_secs()));
}

int64_t now_epoch_secs() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // A clock set before the epoch is clamped to 0 rather than reported.
    return s < 0 ? 0 : s;
}

std::string fallback_session_id() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // Unlike now_epoch_secs, a clock before the epoch stops the invocation here instead of being
    // clamped.
    if (s < 0) fatal_stop("System clock before UNIX epoch", std::to_string(-s) + "s before the epoch");
    // Example: second 1000 and pid 42 give "1000-42"; the pid separates processes asking in the
    // same second.
    return std::to_string(s) + "-" + std::to_string(::getpid());
}

std::string to_forward_slash(const fs::path& path) {
    std::string s = path_text(path);
    for (char& c : s)
        if (c == '\\') c = '/';
    // The strip runs after the slash swap, so a prefix written "\\?\" is removed too: "\\?\C:\x"
    // becomes "C:/x".
    if (s.rfind("//?/", 0) == 0) s.erase(0, 4);
    return s;
}

std::string encode_project_path(const fs::path& path) {
    const std::string s = path_text(path);
    std::string out;
    out.reserve(s.size());
    // Example: "/home/é b" becomes "-home---b". Each "/" gives "-", the two-byte "é" gives a
    // single "-", and the space gives "-".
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
        // Masking with 0xC0 and comparing to 0x80 matches the bytes of the form 10xxxxxx.
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

fs::path user_profile_dir() {
    // Each source counts only when non-empty and UTF-8; the directory's existence is not checked.
    if (auto v = env_nonempty("USERPROFILE")) return fs::path(*v);
    if (auto v = env_nonempty("HOME")) return fs::path(*v);
    if (auto h = passwd_home()) return *h;
    fatal_stop("USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset", "environment variable not found");
}

fs::path claude_config_dir() {
    // Used as given; it is neither joined with anything else nor created.
    if (auto v = env_nonempty("CLAUDE_CONFIG_DIR")) return fs::path(*v);
    return user_profile_dir() / ".claude";
}

fs::path claude_projects_root() { return claude_config_dir() / "projects"; }

// ---- Perch queries and project history ------------------------------------------------------

namespace {

std::optional<std::string> read_utf8_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened, fails mid-read or is not UTF-8 all give none, so callers
    // cannot tell a missing record from a damaged one.
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<Json> read_info_object(std::string_view id) {
    auto text = read_utf8_file(info_file(id));
    if (!text) return std::nullopt;
    auto j = parse_json_strict(*text);
    // Valid JSON that is not an object, such as an array, counts as unreadable, so callers may
    // index the result as an object.
    if (!j || !j->is_object()) return std::nullopt;
    return std::move(*j);
}

std::optional<std::string> component_name(const fs::path& p) {
    // A path ending in a separator has an empty filename, which is refused here.
    std::string name = p.filename().string();
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    // Example: " ab\n" gives b = 1 and last = 2, so the length is 2 and the result is "ab"; empty
    // or all-blank input gives an empty view.
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

bool is_perch_online(std::string_view id) {
    std::error_code ec;
    // The ready marker is checked first, so a perch without it is reported offline without its
    // record being read.
    if (!fs::exists(ready_file(id), ec)) return false;
    auto info = read_info_file(info_file(id));
    if (!info) return false;
    if (auto pid = info->pid.as_number()) return is_process_alive(*pid);
    return true;  // a text pid ("BUSY" from a closed listener) counts as online unchecked
}

std::vector<std::pair<std::string, InfoJson>> enumerate_perches() {
    std::vector<std::pair<std::string, InfoJson>> out;
    std::error_code ec;
    // If listing fails, at the start or partway, the result is whatever was collected so far,
    // which may be nothing.
    fs::directory_iterator it(vykery_dir(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code dec;
        // is_directory here follows symlinks; entries whose type cannot be read are skipped.
        if (!it->is_directory(dec)) continue;
        auto info = read_info_file(it->path() / "info.json");
        if (!info) continue;
        auto name = component_name(it->path());
        if (!name) continue;
        out.emplace_back(std::move(*name), std::move(*info));
    }
    return out;
}

bool is_worker_perch(std::string_view id) {
    // rfind makes the last "-w" decide. "a-w12" is a worker; "a-w1-w" is not, since its digits are
    // empty; "-w3" is not, since its prefix is empty.
    const size_t at = id.rfind("-w");
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view digits = id.substr(at + 2);
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::string> parse_remote_basename(std::string_view url) {
    if (url.empty()) return std::nullopt;
    // Example: "git@host:team/repo.git" keeps "repo.git" after the last "/", has no ":", and gives
    // "repo". "h/x/.git" leaves "" and gives none.
    if (const size_t slash = url.rfind('/'); slash != std::string_view::npos) url = url.substr(slash + 1);
    if (const size_t colon = url.rfind(':'); colon != std::string_view::npos) url = url.substr(colon + 1);
    if (url.size() >= 4 && url.substr(url.size() - 4) == ".git") url.remove_suffix(4);
    if (url.empty()) return std::nullopt;
    return std::string(url);
}

std::optional<std::string> git_root_name(const fs::path& dir) {
    fs::path d = dir;
    // Without this step, "a/b/" has an empty filename and its name would come out empty.
    if (!d.empty() && !d.has_filename()) d = d.parent_path();  // "a/b/" names "a/b"
    for (;;) {
        std::error_code ec;
        // exists accepts ".git" as a directory or a file; an error counts as absent.
        if (fs::exists(d / ".git", ec)) return component_name(d);
        const fs::path up = d.parent_path();
        // Stops at the root, whose parent is itself, or when a relative path runs out of parents.
        if (up.empty() || up == d) return std::nullopt;
        d = up;
    }
}

std::optional<std::string> git_remote_origin_basename(const fs::path& dir) {
    RunOptions options;
    options.set = {{"LC_ALL", "C"}};
    auto r = run_process({"git", "-C", dir.string(), "remote", "get-url", "origin"}, no_window(options));
    // A nonzero exit, for example when there is no origin remote, gives none.
    if (!r || r->exit_code != 0 || !is_valid_utf8(r->std_out)) return std::nullopt;
    // Trimming removes the trailing newline of git's output before parsing.
    return parse_remote_basename(trim(r->std_out));
}

std::vector<std::string> derive_current_repo_names() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return {};
    auto root = git_root_name(cwd);
    if (!root) {
        if (auto own = component_name(cwd)) return {*own};
        return {};
    }
    std::vector<std::string> names{*root};
    // The origin name is added only when it differs: root "app" with origin "app-core" gives
    // ["app", "app-core"].
    if (auto origin = git_remote_origin_basename(cwd); origin && *origin != *root) names.push_back(*origin);
    return names;
}

void append_project_history(std::string_view id, const std::vector<std::string>& names) {
    if (names.empty()) return;
    const fs::path file = info_file(id);
    // The lock is held across read, merge and write, so two appenders cannot both read the old
    // list and lose each other's names.
    const FileLock lock = FileLock::for_file(file);
    auto obj = read_info_object(id);
    // A missing or unparsable record is left alone, and no record is created.
    if (!obj) return;

    Json list = Json::array();
    std::set<std::string> seen;
    if (auto it = obj->find("project_history"); it != obj->end() && it->is_array()) {
        // Existing entries keep their order and are copied whole, non-strings included; only the
        // strings join the seen set.
        list = *it;
        for (const Json& e : *it)
            if (e.is_string()) seen.insert(e.get<std::string>());
    }
    bool added = false;
    for (const std::string& n : names) {
        // A failed insert skips names already recorded as well as duplicates within `names`.
        if (seen.insert(n).second) {
            list.push_back(n);
            added = true;
        }
    }
    // With nothing new there is no write at all, so the file keeps its modification time.
    if (!added) return;
    (*obj)["project_history"] = std::move(list);
    (void)atomic_write_string(file, dump_compact(*obj));
}

bool perch_has_repo_history(std::string_view id, std::string_view name) {
    auto obj = read_info_object(id);
    if (!obj) return false;
    auto it = obj->find("project_history");
    // A missing or non-array history means false.
    if (it == obj->end() || !it->is_array()) return false;
    for (const Json& e : *it)
        if (e.is_string() && e.get_ref<const std::string&>() == name) return true;
    return false;
}

bool perch_has_any_repo_history(std::string_view id, const std::vector<std::string>& names) {
    for (const std::string& n : names)
        if (perch_has_repo_history(id, n)) return true;
    return false;
}

void clear_perch_markers(const fs::path& perch) {
    // Only regular files and symlinks are removed, and a link is removed itself, never its target;
    // a directory under a marker name stays.
    for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(perch / marker, ec)) ||
            fs::is_symlink(fs::symlink_status(perch / marker, ec)))
            fs::remove(perch / marker, ec);
    }
    std::error_code ec;
    fs::directory_iterator it(perch / "inbox", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Only ".msg" entries that are not directories are removed; other inbox contents stay.
        if (it->path().extension() != ".msg") continue;
        std::error_code fec;
        if (!it->is_directory(fec)) fs::remove(it->path(), fec);
    }
}

// The id is ignored; the result is the same as the one-argument form.
void clear_perch_markers(const fs::path& perch, std::string_view /*unused_id*/) { clear_perch_markers(perch); }

}  // namespace vyk
