#include "sys/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sys/acl.h"
#include "sys/passwd.h"
#include "sys/text.h"

namespace vyk {
namespace fs = std::filesystem;
namespace {

// 0 when `p` is a directory now, else why not.
int is_dir_now(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// mkdir(2) of `p`, its missing parents made first; 0 or the errno of the step that failed.
int make_dir_chain(const fs::path& p, unsigned mode, unsigned parents_mode) {
    if (::mkdir(p.c_str(), mode) == 0) return 0;
    int err = errno;
    if (err == EEXIST) {
        // A dangling link there: nothing was made, and nothing is made through it.
        const int now = is_dir_now(p);
        return now == ENOENT ? EEXIST : now;
    }
    if (err != ENOENT) return err;
    const fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return err;
    if (const int up = make_dir_chain(parent, parents_mode, parents_mode)) return up;
    if (::mkdir(p.c_str(), mode) == 0) return 0;
    err = errno;
    return err == EEXIST ? is_dir_now(p) : err;
}

std::string joined(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out != "/") out += '/';
    out.append(name);
    return out;
}

// The components of `path`, last first (a stack); "" and "." left out.
template <class Step>
void push_components(std::vector<Step>& stack, std::string_view path) {
    const size_t below = stack.size();
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (!part.empty() && part != ".") stack.push_back(Step{std::string(part), {}});
        at = end + 1;
    }
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(below), stack.end());
}

PathFault unreachable_at(int err, const std::string& where) {
    return {PathFault::Kind::unreachable, err, where, {}, {}, std::nullopt};
}
PathFault refused(std::string why, std::string advice = {}) {
    return {PathFault::Kind::refused, 0, {}, std::move(why), std::move(advice), std::nullopt};
}
PathFault refused_as_theirs(std::string why, uint32_t owner, std::string where) {
    return {PathFault::Kind::refused, 0, std::move(where), std::move(why), {}, owner};
}

// The users and groups besides the owner that the ACL of the folder `path` lets write it, as the
// refusal names them ("user u2", "group team"), with the setfacl entries that take them out
// ("u:u2", "g:team"); `owning_group` whether its owning group may. Read only for a folder whose
// group bits (an ACL's mask) allow write: with none, no entry of it can.
struct AclOthers {
    std::vector<std::string> named, entries;
    bool owning_group = false;
};
Result<AclOthers, int> acl_others(const std::string& path, uid_t me) {
    auto acl = read_access_acl(path);
    if (!acl) return fail(acl.error());
    AclOthers out;
    if (!*acl) {
        out.owning_group = true;  // no ACL: its group bits are its owning group's
        return out;
    }
    const AclWriters w = acl_writers(**acl);
    out.owning_group = w.owning_group;
    for (const uint32_t uid : w.users) {
        if (uid == me || uid == 0) continue;  // root may write anything anyway
        const std::string name = shown_user_name(uid);
        out.named.push_back("user " + name);
        out.entries.push_back("u:" + name);
    }
    for (const uint32_t gid : w.groups) {
        if (sole_member_of_group(gid, me)) continue;
        const std::string name = printable(group_name(gid).value_or(std::to_string(gid)));
        out.named.push_back("group " + name);
        out.entries.push_back("g:" + name);
    }
    return out;
}

// `items` as a list in a sentence: "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return out;
}

// Why another user could change what the folder `path` (`st`) holds; nothing when no other user
// can: root's or ours, and writable by nobody else unless sticky, where only an entry's owner
// moves it. The kernel lets write whom the mode, the access ACL and the groups of a process allow:
// its group counts as others unless the user is its one member (a private group, as useradd
// makes it, under a umask of 002 leaves the user's own folders 0775), and so does each named user
// and group of an ACL that may write.
std::optional<PathFault> others_can_change(const std::string& path, const struct stat& st, uid_t me) {
    if (st.st_uid != 0 && st.st_uid != me)
        return refused_as_theirs(fmt::format("its folder {} belongs to user {}", printable(path), st.st_uid), st.st_uid, path);
    if ((st.st_mode & S_ISVTX) != 0) return std::nullopt;
    const bool others = (st.st_mode & S_IWOTH) != 0;
    AclOthers acl;
    std::string group_why;
    bool group = false;
    if ((st.st_mode & S_IWGRP) != 0) {
        auto found = acl_others(path, me);
        if (!found)
            return refused(fmt::format("its folder {} cannot be looked at: its ACL: {}", printable(path),
                                       std::strerror(found.error())));
        acl = std::move(*found);
        group = acl.owning_group && !sole_member_of_group(st.st_gid, me, &group_why);
    }
    if (!others && !group && acl.named.empty()) return std::nullopt;
    std::vector<std::string> whys;
    if (group) whys.push_back(printable(group_why));
    if (!acl.named.empty()) whys.push_back("its ACL lets " + listed(acl.named) + " write");
    // Only its owner can change its mode or ACL: advised for a folder of ours (root's when we are
    // root). A chmod of the group bits narrows an ACL's mask, so it shuts out its named entries too.
    std::string advice;
    if (st.st_uid == me) {
        const bool g = group || (others && !acl.named.empty());
        if (g || others) advice = fmt::format("chmod {}-w {}", g && others ? "go" : others ? "o" : "g", printable(path));
        else advice = fmt::format("setfacl -x {} {}", fmt::join(acl.entries, ","), printable(path));
    }
    return refused(fmt::format("its folder {} can be written by other users (mode {:04o}{})", printable(path),
                               st.st_mode & 07777, others ? "" : ": " + fmt::format("{}", fmt::join(whys, ", and "))),
                   std::move(advice));
}

// As many links as a lookup of the kernel follows.
constexpr int kMaxLinks = 40;

// A step of the walk: a name to look up, or, once the text of a link has been walked, where the
// kernel's own lookup of that link leads (`link` set).
struct LinkLead {
    std::string text;    // the link's path
    bool leads = false;  // the kernel's lookup found a directory or file there
    dev_t dev = 0;
    ino_t ino = 0;
};
struct Step {
    std::string name;
    std::optional<LinkLead> link;
};
// The folders a walk stands in, from "/": each judged as it was reached. Only every few of them
// is opened (O_PATH); the others are looked up from the nearest opened one by a short relative
// path, which passes only through folders judged already: nobody else can change them, so the
// kernel meets the same ones again. A stat each step and an open every kAnchorEvery folders keep
// the walk linear (a full-path lstat of each prefix made its lookups grow with the square of the
// depth; an open, a stat and a close of each folder tripled its calls).
constexpr size_t kAnchorEvery = 8;
class Chain {
public:
    struct Folder {
        Fd fd;             // opened, or not (looked up from the nearest opened one above)
        std::string name;  // its name in the folder above
        std::string text;  // its path
        struct stat st {};
    };
    void push_root(Fd fd, const struct stat& st) { folders_.push_back({std::move(fd), "", "/", st}); }
    const Folder& here() const { return folders_.back(); }
    bool at_root() const { return folders_.size() == 1; }
    void up() {
        if (folders_.size() > 1) folders_.pop_back();
    }
    void to_root() { folders_.resize(1); }
    // The nearest opened folder and the path of `name` in the current one relative to it.
    std::pair<int, std::string> below(std::string_view name) const {
        size_t at = folders_.size() - 1;
        while (!folders_[at].fd) --at;
        std::string rel;
        for (size_t i = at + 1; i < folders_.size(); ++i) rel += folders_[i].name + "/";
        rel.append(name);
        return {folders_[at].fd.get(), rel};
    }
    // The nearest opened folder's descriptor, the one `below` gives paths from, taken: for the
    // walk's end, after which the chain is looked up in no more.
    Fd take_anchor() {
        size_t at = folders_.size() - 1;
        while (!folders_[at].fd) --at;
        return std::move(folders_[at].fd);
    }
    // Steps into the folder `name` (judged, `st`), opening it when the last opened one lies
    // kAnchorEvery folders up; the errno of an open that failed.
    Result<void, int> enter(const std::string& name, const std::string& text, const struct stat& st) {
        Folder next{Fd(), name, text, st};
        size_t unopened = 0;
        for (size_t at = folders_.size() - 1; !folders_[at].fd; --at) ++unopened;
        if (unopened + 1 >= kAnchorEvery) {
            const auto [anchor, rel] = below(name);
            next.fd = Fd(::openat(anchor, rel.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.fd) return fail(errno);
        }
        folders_.push_back(std::move(next));
        return {};
    }

private:
    std::vector<Folder> folders_;
};

std::optional<std::string> read_link_at(int fd, const std::string& rel, off_t size_hint) {
    std::string target(static_cast<size_t>(size_hint > 0 ? size_hint : 255) + 1, '\0');
    const ssize_t n = ::readlinkat(fd, rel.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    return target;
}

}  // namespace

Status for_each_entry(int dir_fd, const std::function<bool(std::string_view)>& visit) {
    // fdopendir takes the descriptor it is given: it gets a copy of its own.
    const int listing = ::dup(dir_fd);
    if (listing < 0) return fail(std::string(std::strerror(errno)));
    DIR* d = ::fdopendir(listing);
    if (!d) {
        const int err = errno;
        ::close(listing);
        return fail(std::string(std::strerror(err)));
    }
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!visit(name)) break;
    }
    ::closedir(d);
    return {};
}

Status make_dirs(const fs::path& path, unsigned mode, unsigned parents_mode) {
    const int err = is_dir_now(path);
    if (err == 0) return {};
    const int made = err == ENOENT ? make_dir_chain(path, mode, parents_mode) : err;
    if (made == 0) return {};
    return fail(printable(path.native()) + ": " + std::strerror(made));
}

Result<PathEnd, PathFault> walk_path(const fs::path& path, MakeMissing make) {
    const uid_t me = ::geteuid();
    std::string given = path.native();
    if (given.empty()) return fail(unreachable_at(ENOENT, given));
    if (given.front() != '/') {
        std::string cwd(4096, '\0');
        while (!::getcwd(cwd.data(), cwd.size())) {
            if (errno != ERANGE) return fail(unreachable_at(errno, "."));
            cwd.resize(cwd.size() * 2);
        }
        given = cwd.c_str() + std::string("/") + given;
    }
    std::vector<Step> todo;
    push_components(todo, given);
    size_t names_left = todo.size();  // steps that name something: not link leads
    int leads_open = 0;               // links whose text is being walked
    int links = 0;
    Chain chain;
    {
        Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!root || ::fstat(root.get(), &st) != 0) return fail(unreachable_at(errno, "/"));
        if (auto why = others_can_change("/", st, me)) return fail(std::move(*why));
        chain.push_root(std::move(root), st);
    }
    std::optional<PathEnd> end;
    while (!todo.empty()) {
        Step step = std::move(todo.back());
        todo.pop_back();
        if (step.link) {
            --leads_open;
            const struct stat& here = end ? end->st : chain.here().st;
            if (!step.link->leads || here.st_dev != step.link->dev || here.st_ino != step.link->ino)
                return fail(refused(
                    fmt::format("its path goes through {}, which does not lead where its text says", printable(step.link->text))));
            continue;
        }
        --names_left;
        if (step.name == "..") {
            // The folder it leaves holds no link: its parent is the one the kernel goes to.
            chain.up();
            continue;
        }
        const bool last = names_left == 0;
        const std::string text = joined(chain.here().text, step.name);
        const auto [anchor, rel] = chain.below(step.name);
        struct stat st {};
        bool made = false;
        for (int tries = 0;; ++tries) {
            if (::fstatat(anchor, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) break;
            const int err = errno;
            // Made, or found made, and gone again: another process is at work there.
            if (err != ENOENT || make == MakeMissing::no || tries > 1) return fail(unreachable_at(err, text));
            // Nothing is made through a link whose target is missing.
            if (leads_open > 0) return fail(unreachable_at(EEXIST, text));
            // In a folder judged just now: nobody else can change what it holds, nor what is made.
            if (::mkdirat(anchor, rel.c_str(), last ? 0700 : 0755) == 0) made = true;
            else if (errno != EEXIST) return fail(unreachable_at(errno, text));
        }
        if (S_ISLNK(st.st_mode)) {
            // Its owner could put another in its place where the folder's sticky bit lets only
            // owners move entries; ours or root's, it leads where its maker chose. At the end,
            // only ours: the home is used only when it is ours.
            if (last && st.st_uid != me)
                return fail(refused_as_theirs(fmt::format("it is a symbolic link that belongs to user {}", st.st_uid),
                                              st.st_uid, text));
            if (st.st_uid != 0 && st.st_uid != me)
                return fail(refused_as_theirs(
                    fmt::format("its path goes through {}, a symbolic link that belongs to user {}", printable(text), st.st_uid),
                    st.st_uid, text));
            if (++links > kMaxLinks) return fail(unreachable_at(ELOOP, text));
            const auto target = read_link_at(anchor, rel, st.st_size);
            if (!target)
                return fail(refused(fmt::format("its path goes through {}, which cannot be read", printable(text))));
            // Where the kernel's own lookup of the link leads, for the text to be held to.
            LinkLead lead{text};
            Fd followed(::openat(anchor, rel.c_str(), O_PATH | O_CLOEXEC));
            struct stat to {};
            if (followed && ::fstat(followed.get(), &to) == 0) lead = {text, true, to.st_dev, to.st_ino};
            todo.push_back({{}, std::move(lead)});
            ++leads_open;
            const size_t before = todo.size();
            push_components(todo, *target);
            names_left += todo.size() - before;
            if (!target->empty() && target->front() == '/') chain.to_root();  // "/" judged first
            continue;
        }
        if (last) {
            end = PathEnd{chain.take_anchor(), rel, st, made};
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return fail(unreachable_at(ENOTDIR, text));
        if (auto why = others_can_change(text, st, me)) return fail(std::move(*why));
        if (auto opened = chain.enter(step.name, text, st); !opened) return fail(unreachable_at(opened.error(), text));
    }
    if (end) return std::move(*end);
    // The path ends at a folder it passed through ("/", or a last ".."): that one is the end.
    const struct stat st = chain.here().st;
    if (chain.at_root()) return PathEnd{chain.take_anchor(), ".", st, false};
    const std::string name = chain.here().name;
    chain.up();
    std::string rel = chain.below(name).second;
    return PathEnd{chain.take_anchor(), std::move(rel), st, false};
}

Status nobody_else_above(const fs::path& path) {
    auto walked = walk_path(path, MakeMissing::no);
    if (walked) return {};
    const PathFault& f = walked.error();
    if (f.kind == PathFault::Kind::refused) return fail(f.why);
    return fail(fmt::format("its folder {} cannot be looked at: {}", printable(f.where), std::strerror(f.err)));
}

namespace {

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

// Folders below a directory being closed that are looked into; a deeper one is not judged.
constexpr int kMaxWalkDepth = 64;

// `mode` with write taken from each class of others that may search the folder: without search
// permission write lets nobody make, rename or remove an entry, and what is left keeps the
// folder open (mode & 077), so a kill before its last chmod leaves it for the next look.
mode_t frozen(mode_t mode) {
    if (mode & S_IXGRP) mode &= ~S_IWGRP;
    if (mode & S_IXOTH) mode &= ~S_IWOTH;
    return mode;
}
mode_t closed_top(mode_t mode) { return (mode & (S_ISUID | S_ISGID)) | S_IRWXU; }

struct Entry {
    std::string name;
    unsigned char type;
};

// What refused a closing: why, and the name of another user's entry ("" for other reasons).
struct Found {
    std::string why;
    std::string entry;
};

// One closing below the directory open at `root`: every mode it changed, so that a refusal puts
// them back as they were, and one buffer for the listings.
class Closing {
public:
    Closing(int root, uid_t me) : root_(root), me_(me), buf_(32 * 1024) {}

    // chmod of the folder open at `fd` (`rel` below the root, "" for the root itself) from
    // `before` to `mode`, remembered; errno on failure.
    int set(int fd, const std::string& rel, mode_t before, mode_t mode) {
        if (mode == before) return 0;
        if (::fchmod(fd, mode) != 0) return errno;
        changes_.push_back({rel, before});
        return 0;
    }

    // Everything in the folder open at `fd` (`rel` below the root, names shown below `prefix`),
    // which nobody else may change by now: each folder closed, then listed and closed in turn;
    // each file of ours open to others closed; another user's entry found.
    std::optional<Found> contents(int fd, const std::string& rel, const std::string& prefix, int depth) {
        std::vector<Entry> entries;
        if (const int err = list(fd, entries)) return Found{fmt::format("its entries cannot be listed: {}", std::strerror(err)), {}};
        for (const Entry& e : entries) {
            const std::string shown = prefix + printable(e.name);
            const std::string below = rel.empty() ? e.name : rel + "/" + e.name;
            if (e.type == DT_DIR || e.type == DT_UNKNOWN) {
                const int sub = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (sub >= 0) {
                    const Fd held(sub);
                    struct stat st {};
                    if (::fstat(sub, &st) != 0) return Found{fmt::format("its folder {} cannot be looked into: {}", shown, std::strerror(errno)), {}};
                    if (st.st_uid != me_) return owned_by(shown, st.st_uid);
                    if (depth + 1 > kMaxWalkDepth) return Found{fmt::format("its folder {} lies too deep to be looked into", shown), {}};
                    const mode_t before = st.st_mode & 07777;
                    if (const int err = set(sub, below, before, before & ~kOthersBits))
                        return Found{fmt::format("its folder {} cannot be closed: {}", shown, std::strerror(err)), {}};
                    if (auto found = contents(sub, below, shown + "/", depth + 1)) return found;
                    continue;
                }
                const int err = errno;
                if (err == ENOENT) continue;
                // Not a folder after all (an unknown type): looked at as any entry below.
                if (err != ENOTDIR && err != ELOOP) {
                    struct stat st {};
                    if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != me_)
                        return owned_by(shown, st.st_uid);
                    return Found{fmt::format("its folder {} cannot be looked into: {}", shown, std::strerror(err)), {}};
                }
            }
            struct stat st {};
            if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
            if (st.st_uid != me_) return owned_by(shown, st.st_uid);
            // Not a link (chmod would follow one), and ours in a folder nobody else can change.
            if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || (st.st_mode & kOthersBits) == 0) continue;
            if (::fchmodat(fd, e.name.c_str(), st.st_mode & 07777 & ~kOthersBits, 0) != 0) {
                if (errno == ENOENT) continue;
                return Found{fmt::format("its file {} cannot be closed: {}", shown, std::strerror(errno)), {}};
            }
            changes_.push_back({below, static_cast<mode_t>(st.st_mode & 07777)});
        }
        return std::nullopt;
    }

    // The folder open at `fd` (`st` its fstat; `rel` below the root) closed as a top is: frozen,
    // its contents closed, then itself. A chmod of its own that fails is said in `failed`, with
    // its errno: a failed freeze changed nothing.
    enum class Failed { none, freeze, close };
    std::optional<Found> top(int fd, const struct stat& st, const std::string& rel, const std::string& prefix,
                             Failed& failed, int& err) {
        const mode_t before = st.st_mode & 07777;
        failed = Failed::none;
        if ((err = set(fd, rel, before, frozen(before)))) {
            failed = Failed::freeze;
            return std::nullopt;
        }
        if (auto found = contents(fd, rel, prefix, 0)) return found;
        if ((err = set(fd, rel, frozen(before), closed_top(before)))) failed = Failed::close;
        return std::nullopt;
    }

    // Every mode changed put back, the last change first.
    void undo() {
        for (auto c = changes_.rbegin(); c != changes_.rend(); ++c) {
            if (c->rel.empty()) (void)::fchmod(root_, c->mode);
            else (void)::fchmodat(root_, c->rel.c_str(), c->mode, 0);
        }
        changes_.clear();
    }

    // The entries of the folder open at `fd`, freshly opened ("." and ".." left out); 0 or errno.
    int list(int fd, std::vector<Entry>& out) {
        for (;;) {
            const ssize_t n = ::getdents64(fd, buf_.data(), buf_.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) return 0;
            for (ssize_t at = 0; at < n;) {
                const auto* d = reinterpret_cast<const dirent64*>(buf_.data() + at);
                at += d->d_reclen;
                const std::string_view name = d->d_name;
                if (name != "." && name != "..") out.push_back({std::string(name), d->d_type});
            }
        }
    }

private:
    static Found owned_by(const std::string& shown, uid_t uid) {
        return {fmt::format("it holds {}, which belongs to user {}", shown, uid), shown};
    }

    struct Change {
        std::string rel;
        mode_t mode;
    };
    int root_;
    uid_t me_;
    std::vector<char> buf_;
    std::vector<Change> changes_;
};

DirClosing unsafe_for(Found f) { return {DirClosing::Kind::unsafe, std::move(f.why), std::move(f.entry)}; }

// A directory left open (`why`): its top looked at, and its folders named `names` that are open to
// others closed as a top is (a shared home's own folders: the rest is not ours to close, nor read).
DirClosing look_at_open_top(Closing& closing, int fd, uid_t me, const std::vector<std::string_view>& names,
                            std::string why) {
    std::vector<Entry> entries;
    if (const int err = closing.list(fd, entries))
        return {DirClosing::Kind::unsafe, fmt::format("its entries cannot be listed: {}", std::strerror(err)), {}};
    std::vector<std::pair<std::string, struct stat>> open_folders;
    for (const Entry& e : entries) {
        struct stat st {};
        if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (st.st_uid != me) {
            const std::string shown = printable(e.name);
            return {DirClosing::Kind::unsafe, fmt::format("it holds {}, which belongs to user {}", shown, st.st_uid), shown};
        }
        // Closed, nobody else put anything there since.
        if (S_ISDIR(st.st_mode) && (st.st_mode & kOthersBits) != 0 &&
            std::find(names.begin(), names.end(), e.name) != names.end())
            open_folders.emplace_back(e.name, st);
    }
    for (const auto& [name, st] : open_folders) {
        const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (sub < 0 && errno == ENOENT) continue;  // made again, ours, when it is taken
        const auto refuse = [&](std::string text) {
            closing.undo();
            return DirClosing{DirClosing::Kind::unsafe, std::move(text), {}};
        };
        if (sub < 0) return refuse(fmt::format("its folder {} cannot be looked into: {}", name, std::strerror(errno)));
        const Fd held(sub);
        struct stat now {};
        if (::fstat(sub, &now) != 0 || now.st_ino != st.st_ino || now.st_uid != me)
            return refuse(fmt::format("its folder {} was replaced while it was looked at", name));
        Closing::Failed failed{};
        int err = 0;
        if (auto found = closing.top(sub, now, name, name + "/", failed, err)) {
            closing.undo();
            return unsafe_for(std::move(*found));
        }
        if (failed != Closing::Failed::none)
            return refuse(fmt::format("its folder {} cannot be closed: {}", name, std::strerror(err)));
    }
    return {DirClosing::Kind::left_open, std::move(why), {}};
}

}  // namespace

DirClosing close_to_others(int dir_fd, const struct stat& st, const std::vector<std::string_view>& own_folders) {
    using Kind = DirClosing::Kind;
    const uid_t me = ::geteuid();
    if (st.st_uid != me) return {Kind::unsafe, fmt::format("it belongs to user {}", st.st_uid), {}};
    Closing closing(dir_fd, me);
    struct stat root {};
    if (st.st_mode & S_ISVTX)
        return look_at_open_top(closing, dir_fd, me, own_folders, "it is a shared directory (its sticky bit is set)");
    if (::stat("/", &root) == 0 && root.st_dev == st.st_dev && root.st_ino == st.st_ino)
        return look_at_open_top(closing, dir_fd, me, own_folders, "it is the root directory");
    Closing::Failed failed{};
    int err = 0;
    if (auto found = closing.top(dir_fd, st, {}, {}, failed, err)) {
        closing.undo();
        return unsafe_for(std::move(*found));
    }
    const std::string why = fmt::format("chmod: {}", std::strerror(err));
    switch (failed) {
    case Closing::Failed::none: return {Kind::closed, {}, {}};
    // Not frozen, others may still change its top: looked at as a shared directory is.
    case Closing::Failed::freeze: return look_at_open_top(closing, dir_fd, me, own_folders, why);
    // Frozen and all it holds closed; only its own last chmod failed.
    case Closing::Failed::close: break;
    }
    return {Kind::left_open, why, {}};
}

}  // namespace vyk
