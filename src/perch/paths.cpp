#include "perch/paths.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "sys/atomic_file.h"
#include "sys/dir_anchor.h"
#include "sys/dirs.h"
#include "sys/env.h"
#include "sys/fatal.h"
#include "sys/fd.h"
#include "sys/passwd.h"
#include "sys/text.h"
#include "sys/time.h"
#include "sys/utf8.h"

namespace vyk {
namespace {

// Why neither the environment nor the password file gave a home.
std::string no_home_cause() {
    return "HOME is not set and user id " + std::to_string(::geteuid()) + " has no home in /etc/passwd";
}

// `shown` for the lines that name a path.
std::string shown(const fs::path& p) { return printable(p.native()); }

// The home's own folders, the only entries of a home left open (a shared directory) that are
// looked into, and each checked to be ours when it is taken.
const std::vector<std::string_view> kHomeFolders{"vykery", "psyches", "status", "pulses",
                                                 "bin", "session-index", "suppressions", "locks"};

// Where the home's path came from: QEL_HOME, or the default (XDG_DATA_HOME, HOME, the password
// file).
enum class HomeFrom { qel_home, default_place };

// The opening of a home's fatal stops: one it cannot look at, one it will not use.
struct HomeMessages {
    std::string_view unreachable;
    std::string_view refused;
    HomeFrom from;
};

// What to do about a home, or a folder or link on its way, that another user owns. A default home
// comes from an environment meant for its owner (root given a user's HOME or XDG_DATA_HOME, as
// sudo -E keeps them): running as them mends it, where what they own is the home itself or the
// HOME we were given. Another user's folder elsewhere on the way is one they put in place of ours
// (they replaced ~/.local/share): running as the intruder mends nothing. A QEL_HOME was named by
// hand, its folders anyone's (one in /tmp made by an attacker): running as them is never offered.
// `folder` is what they own, empty for the home itself.
std::string owner_advice(HomeFrom from, uint32_t owner, std::string_view folder = {}) {
    const auto trimmed = [](std::string_view p) {
        while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
        return fs::path(std::string(p)).lexically_normal();
    };
    const auto home = env_nonempty("HOME");
    const bool theirs_to_run = from == HomeFrom::default_place && (folder.empty() || (home && trimmed(folder) == trimmed(*home)));
    if (!theirs_to_run) return std::string(kOwnHomeAdvice);
    return fmt::format("run vyk as user {}, or {}", shown_user_name(owner), kOwnHomeAdvice);
}

// What to do about a home that could not be made for want of permission. A default home under a
// HOME of another user's (sudo -u u1 -E keeps root's) is that user's, which the line says.
std::string denied_advice(const fs::path& home, HomeFrom from, uid_t me) {
    if (from == HomeFrom::default_place) {
        const auto h = env_nonempty("HOME");
        struct stat st {};
        if (h && home == fs::path(*h) / ".local" / "share" / "qel" && ::stat(h->c_str(), &st) == 0 && st.st_uid != me)
            return fmt::format("HOME {} belongs to user {}: {}", shown(*h), shown_user_name(st.st_uid), kOwnHomeAdvice);
    }
    return std::string(kOwnHomeAdvice);
}

// A look at the home: the verdict, what its directory was when the look began (for a home left
// open), and the directory itself, opened once judged.
struct Looked {
    HomeLook look;
    struct stat seen {};
    Fd dir;  // not refused and a directory: opened (O_PATH) from the folder judged above it
    std::optional<FatalStop> unreachable;  // the path or a folder of it could not be looked at
    bool gone = false;                     // unreachable because nothing stands at a step of it
    bool unopened = false;                 // a directory closed to others, only looked at (`OpenHome::no`)
};

// Whether a look opens the home: a look made again to compare it with the directory in use needs
// only its stat where the home is closed to others (nothing in it to look into).
enum class OpenHome { no, yes };

// The home at `home`, walked from "/" with every folder above it judged before anything is made
// (`walk_path`), made when missing (0700; the folders above it that it makes 0755 less the umask:
// not ours to close, but never writable by others, who could put a home of theirs in its place),
// or closed to other users when it is open to them. A home that is not ours is refused: it would
// be another user's to read and to forge (and root's files in it would lock its owner out of
// them); an open one is looked into before it is used, since another user may have put something
// there. The directory is opened from the folder judged above it and held to what the walk found,
// so what is used is what was judged. `me` is the effective user.
Looked home_at(fs::path home, HomeMessages says, uid_t me, MakeMissing make = MakeMissing::yes,
               OpenHome open = OpenHome::yes) {
    Looked out{{home, home, {}, std::nullopt, says.refused}, {}, {}, std::nullopt, false};
    HomeLook& look = out.look;
    const auto refuse = [&](std::string why, std::string entry, std::string advice, unsigned mode) {
        look.access = {HomeAccess::Kind::refused, mode, std::move(why), std::move(entry), std::move(advice)};
        std::string cause = shown(look.path) + ": " + look.access.why;
        if (!look.access.advice.empty()) cause += " -- " + look.access.advice;
        look.refusal.emplace(std::string(says.refused), std::move(cause));
        return std::move(out);
    };
    auto walked = walk_path(look.path, make);
    if (!walked) {
        PathFault& f = walked.error();
        if (f.kind == PathFault::Kind::unreachable) {
            std::string cause = shown(look.path) + ": " + std::strerror(f.err);
            if (f.err == EACCES || f.err == EPERM) cause += " -- " + denied_advice(look.path, says.from, me);
            out.gone = f.err == ENOENT;
            out.unreachable.emplace(std::string(says.unreachable), std::move(cause));
            return out;
        }
        // A chmod it names mends it (a folder of ours): that advice stands alone.
        if (f.advice.empty() && f.owner) f.advice = owner_advice(says.from, *f.owner, f.where);
        return refuse(std::move(f.why), {}, std::move(f.advice), 0);
    }
    const PathEnd& end = *walked;
    out.seen = end.st;
    const unsigned mode = end.st.st_mode & 07777;
    if (end.st.st_uid != me)
        return refuse(fmt::format("it belongs to user {}", end.st.st_uid), {}, owner_advice(says.from, end.st.st_uid), mode);
    if (!S_ISDIR(end.st.st_mode)) return out;  // its folders' makers say what stands there
    if (open == OpenHome::no && (end.st.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
        out.unopened = true;
        return out;
    }
    Fd dir(::openat(end.parent.get(), end.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat now {};
    if (!dir || ::fstat(dir.get(), &now) != 0) return refuse(std::strerror(errno), {}, {}, mode);
    // Replaced since it was looked at: what it is now was not looked at.
    if (now.st_dev != end.st.st_dev || now.st_ino != end.st.st_ino || now.st_uid != end.st.st_uid)
        return refuse("it was replaced while it was looked at", {}, {}, mode);
    if ((now.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        const Fd listed(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        if (!listed) return refuse(std::strerror(errno), {}, {}, mode);
        DirClosing closing = close_to_others(listed.get(), now, kHomeFolders);
        if (closing.kind == DirClosing::Kind::unsafe)
            return refuse(std::move(closing.why), std::move(closing.foreign_entry), {}, mode);
        look.access = {closing.kind == DirClosing::Kind::closed ? HomeAccess::Kind::closed : HomeAccess::Kind::left_open,
                       mode, std::move(closing.why), {}, {}};
    }
    out.dir = std::move(dir);
    return out;
}

// The look a process keeps of its home. Nobody but root and the user can change a home closed to
// others, nor, the folders above it judged, move it: its verdict stands for the life of the
// process, which looks at it once (the whole look repeated for each of a hook's five lookups made
// a hook in a shared home 1.12-1.17x slower). A home left open (a shared directory) can take new
// entries from others at its top: its verdict stands while the directory's own stat does (a new
// entry changes its times), one fstat a lookup; a look begun within the timestamp's granularity of
// the directory's last change is not kept, since an entry made in the same tick would leave its
// times as they were. A refused home stays refused. A relative home is kept for the working
// directory it was looked at from. A forked child starts afresh: one that changes user (a test's)
// must not take its parent's verdict, and the look's lock is let go in it (held across the fork,
// as no other thread can be inside a look then). A home gone since is looked at again by the
// accessor that finds it missing.
//
// Once judged, the home is reached only through its open directory (`sys/dir_anchor`), whatever
// happens to the folders above it later: a folder another user is given write on afterwards could
// otherwise be made to lead every later open of ours into a folder of theirs. A process keeps to
// the directory it judged: a look made again that finds another one at the path refuses it.
struct DevIno {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const DevIno&) const = default;
};
struct KnownHome {
    std::string path;
    std::optional<DevIno> cwd;  // a relative home: the working directory it was looked at from
    HomeMessages says;
    Looked looked;              // its directory held by an anchor once kept
    std::optional<DevIno> dir;  // the directory it uses, when it is one
    bool watch = false;         // left open: kept while its stat is `looked.seen`
    bool stale = false;         // found gone: looked at again at the next lookup
};
std::mutex known_mutex;
std::optional<KnownHome> known_home;
std::optional<uid_t> known_user;  // the effective user, asked of the kernel once
bool fork_handlers = false;

void forget_in_child() {
    known_home.reset();
    known_user.reset();
    known_mutex.unlock();
}

// Under `known_mutex`.
uid_t user_locked() {
    if (!fork_handlers) {
        ::pthread_atfork([] { known_mutex.lock(); }, [] { known_mutex.unlock(); }, forget_in_child);
        fork_handlers = true;
    }
    if (!known_user) known_user = ::geteuid();
    return *known_user;
}

// The effective user: one system call a process, not one a lookup.
uid_t user() {
    const std::lock_guard lock(known_mutex);
    return user_locked();
}

bool same_times(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
bool same_directory(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_gid == b.st_gid && a.st_nlink == b.st_nlink && a.st_size == b.st_size && same_times(a.st_mtim, b.st_mtim) &&
           same_times(a.st_ctim, b.st_ctim);
}
bool before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

std::optional<DevIno> dev_ino(const Looked& l) {
    if (!l.dir && !l.unopened) return std::nullopt;
    return DevIno{l.seen.st_dev, l.seen.st_ino};
}

// Whether `known` keeps a directory that still exists (not removed since).
bool still_there(const KnownHome& known) {
    const auto st = anchor_stat(known.looked.look.via.native());
    return st && st->st_nlink > 0;
}

// `fresh` refused as leading elsewhere than the directory this process used.
void refuse_as_moved(Looked& fresh, std::string_view how) {
    HomeLook& look = fresh.look;
    look.access = {HomeAccess::Kind::refused, 0, fmt::format("it was {} while this process used it", how), {}, {}};
    look.refusal.emplace(std::string(look.refusing), shown(look.path) + ": " + look.access.why);
    fresh.dir.reset();
}

// Keeps the directory `fresh` opened for the life of the process: its files are reached through
// it from now on.
void keep_directory(Looked& fresh) {
    if (!fresh.dir) return;
    if (auto through = anchor_directory(fresh.dir.get(), fresh.look.path.native())) fresh.look.via = *through;
    fresh.dir.reset();
}

HomeLook known_or_fresh(fs::path home, HomeMessages says) {
    const std::lock_guard lock(known_mutex);
    const uid_t me = user_locked();
    std::optional<DevIno> cwd;
    if (!home.is_absolute()) {
        struct stat here {};
        if (::stat(".", &here) == 0) cwd = DevIno{here.st_dev, here.st_ino};
    }
    const bool same_home = known_home && known_home->path == home.native() && known_home->cwd == cwd;
    if (same_home && !known_home->stale) {
        if (!known_home->watch) return known_home->looked.look;
        const auto now = anchor_stat(known_home->looked.look.via.native());
        if (now && same_directory(*now, known_home->looked.seen)) return known_home->looked.look;
    }
    // The coarse clock is the one the kernel stamps a directory's changes with.
    struct timespec began {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &began);
    Looked fresh = home_at(home, says, me);
    if (fresh.unreachable) {
        known_home.reset();
        fatal_stop(fresh.unreachable->message(), fresh.unreachable->cause());
    }
    if (same_home && known_home->dir && fresh.dir && dev_ino(fresh) != known_home->dir && still_there(*known_home))
        refuse_as_moved(fresh, "moved or replaced");
    // The directory judged, kept open or not: where it cannot be (no /proc, no descriptor to spare)
    // files are reached by the path, and the look made again is all that holds us to it.
    const std::optional<DevIno> dir = dev_ino(fresh);
    keep_directory(fresh);
    const bool left_open = fresh.look.access.kind == HomeAccess::Kind::left_open;
    HomeLook look = fresh.look;
    // A relative home whose working directory could not be looked at is not kept for one.
    if (!home.is_absolute() && !cwd) {
        known_home.reset();
        return look;
    }
    // Not kept for its verdict, a look is still kept for its directory: the next one, made
    // afresh, is held to it.
    const bool settled = !left_open || (before(fresh.seen.st_mtim, began) && before(fresh.seen.st_ctim, began));
    const std::optional<DevIno> used = same_home && known_home->dir && !dir ? known_home->dir : dir;
    known_home = KnownHome{home.native(), cwd, says, std::move(fresh), used, left_open, !settled};
    return look;
}

// The home was found gone since its look: the next lookup looks again, and may make it anew.
void forget_home() {
    const std::lock_guard lock(known_mutex);
    if (known_home) known_home->stale = true;
}

// mkdir(2) of `p` (0700) where nothing stood a moment ago: 0 when something stands there now
// (made by us or meanwhile by another process), EEXIST for a dangling link, which nothing is made
// through, else the errno.
int make_one(const fs::path& p) {
    if (::mkdir(p.c_str(), 0700) == 0) return 0;
    if (errno != EEXIST) return errno;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return 0;
    return errno == ENOENT ? EEXIST : errno;
}

// Makes home/`name`[/`below`] (0700) when missing, never the home itself nor a folder above it,
// which only the look at the home makes, once judged: 0, or the errno of the mkdir that failed,
// `home_gone` telling that the home itself was missing.
int make_below(const fs::path& home, std::string_view name, std::string_view below, bool& home_gone) {
    fs::path p = home / std::string(name);
    const int err = make_one(p);
    home_gone = err == ENOENT;
    if (err || below.empty()) return err;
    return make_one(p / std::string(below));
}

// The home's folder `name`, just made or found by `make`, is ours: in a home left open (a shared
// directory, or the root directory) another user could put one there between the look at the
// home and this use. One of theirs refuses the home, as the look would have; one of ours stays
// ours, since there only an entry's owner may move it. One gone since `make` is made again, once:
// another user who keeps putting one there and taking it away again refuses the home too. A
// folder that cannot be made is left to its use to say so.
void refuse_unless_ours(const HomeLook& look, std::string_view name, const std::function<void()>& make) {
    // A home closed to others takes no entry of theirs: nothing to look at (the hot path).
    if (look.access.kind != HomeAccess::Kind::left_open) return;
    const fs::path p = look.via / std::string(name);
    const uid_t me = user();
    for (int tries = 0;; ++tries) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT) return;
            if (tries == 0) {
                make();
                continue;
            }
            fatal_stop(look.refusing, fmt::format("{}: its folder {} was taken away while it was made", shown(look.path), name));
        }
        // A link of ours leads where the user chose; what it leads to must be ours too.
        if (st.st_uid == me && S_ISLNK(st.st_mode) && ::stat(p.c_str(), &st) != 0) return;
        if (st.st_uid == me) return;
        fatal_stop(look.refusing, fmt::format("{}: it holds {}, which belongs to user {}", shown(look.path), name, st.st_uid));
    }
}

// The home's folder `name` with `below` joined: looked at, made for the user alone when missing
// (a failure stops with `fatal_message` when one is given), and, in a home left open, checked to
// be ours. A home found gone since the look is looked at again, once.
fs::path home_folder(std::string_view name, std::string_view below, std::optional<std::string_view> fatal_message) {
    for (int again = 0;; ++again) {
        HomeLook look = look_at_home();
        if (look.refusal) fatal_stop(look.refusal->message(), look.refusal->cause());
        fs::path p = look.via / std::string(name);
        if (!below.empty()) p /= std::string(below);
        bool home_gone = false;
        struct stat st {};
        // In a home left open, a folder of ours already there is all the look needs (one lstat).
        if (look.access.kind == HomeAccess::Kind::left_open && below.empty() &&
            ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user())
            return p;
        const auto make = [&] {
            if (::stat(p.c_str(), &st) == 0) return 0;
            if (errno != ENOENT) return errno;
            return make_below(look.via, name, below, home_gone);
        };
        const int err = make();
        if (home_gone && again == 0) {
            forget_home();
            continue;
        }
        if (err && fatal_message) fatal_stop(*fatal_message, shown(p) + ": " + std::strerror(err));
        refuse_unless_ours(look, name, [&] { (void)make(); });
        return p;
    }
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
        return known_or_fresh(fs::path(*v), {"Failed to create QEL_HOME directory", "Refusing QEL_HOME", HomeFrom::qel_home});
    return known_or_fresh(platform_default(),
                          {"Failed to create qel home directory", "Refusing the qel home", HomeFrom::default_place});
}

fs::path qel_home() {
    HomeLook look = look_at_home();
    if (look.refusal) fatal_stop(look.refusal->message(), look.refusal->cause());
    return std::move(look.via);
}

std::optional<FatalStop> recheck_home() {
    const std::lock_guard lock(known_mutex);
    if (!known_home || !known_home->dir) return std::nullopt;  // nothing kept to hold a look to
    if (known_home->looked.look.refusal) return known_home->looked.look.refusal;
    const KnownHome& known = *known_home;
    reread_accounts_if_changed();  // a group's members as login gives them now, not at the first look
    Looked fresh = home_at(known.path, known.says, user_locked(), MakeMissing::no, OpenHome::no);
    if (fresh.gone) refuse_as_moved(fresh, "moved or removed");
    // Nothing is made by a look made again: a step that cannot be looked at refuses the home.
    else if (fresh.unreachable) return FatalStop(std::string(known.says.refused), fresh.unreachable->cause());
    else if (!fresh.look.refusal && dev_ino(fresh) != known.dir) refuse_as_moved(fresh, "moved or replaced");
    return std::move(fresh.look.refusal);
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

fs::path home_subfolder(std::string_view name) { return home_folder(name, {}, std::nullopt); }  // a failure shows in its use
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

std::string path_for_others(const fs::path& path) { return to_valid_utf8(anchored_as_text(path.native())); }

std::string to_forward_slash(const fs::path& path) {
    std::string s = path_for_others(path);
    for (char& c : s)
        if (c == '\\') c = '/';
    if (s.rfind("//?/", 0) == 0) s.erase(0, 4);
    return s;
}

std::string encode_project_path(const fs::path& path) {
    const std::string s = path_for_others(path);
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
