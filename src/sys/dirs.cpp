#include "sys/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sys/fd.h"
#include "sys/utf8.h"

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

// Folders below a home that are looked into before it is closed; a deeper one is not judged.
constexpr int kMaxWalkDepth = 64;

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

// The first entry of the directory open at `fd` that belongs to another user than `uid`: why
// ("it holds <name>, which belongs to user N") and its name (below `prefix`); nothing when there
// is none. With `deep`, the folders in it are looked into too, links never followed: a folder an
// older build left open to all may hold what another user put there. With `closing`, each folder
// open to others is closed before it is looked into, so what it holds then is all it will hold,
// and each file of ours open to them is closed too: a hard link they made to it while its folder
// was open would otherwise read what is written to it later. An unreadable listing is a reason
// too: what it holds is unknown. An entry gone meanwhile is passed over.
std::optional<std::pair<std::string, std::string>> foreign_entry(int fd, uid_t uid, bool deep, bool closing = false,
                                                                 const std::string& prefix = {}, int depth = 0) {
    std::optional<std::pair<std::string, std::string>> found;
    const auto listed = for_each_entry(fd, [&](std::string_view name) {
        struct stat st {};
        const std::string n(name);
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
        const std::string shown = prefix + to_valid_utf8(name);
        if (st.st_uid != uid) {
            found.emplace(fmt::format("it holds {}, which belongs to user {}", shown, st.st_uid), shown);
            return false;
        }
        // Not a link (chmod would follow one), and ours in a folder closed to others by now, so
        // nobody else can put a link in its place meanwhile.
        if (closing && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && (st.st_mode & kOthersBits) != 0 &&
            ::fchmodat(fd, n.c_str(), st.st_mode & 07777 & ~kOthersBits, 0) != 0 && errno != ENOENT) {
            found.emplace(fmt::format("its file {} cannot be closed: {}", shown, std::strerror(errno)), "");
            return false;
        }
        if (!deep || !S_ISDIR(st.st_mode)) return true;
        if (depth >= kMaxWalkDepth) {
            found.emplace(fmt::format("its folder {} lies too deep to be looked into", shown), "");
            return false;
        }
        const int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (sub < 0) {
            if (errno == ENOENT) return true;
            found.emplace(fmt::format("its folder {} cannot be looked into: {}", shown, std::strerror(errno)), "");
            return false;
        }
        struct stat now {};
        if (closing && (::fstat(sub, &now) != 0 ||
                        ((now.st_mode & kOthersBits) != 0 && ::fchmod(sub, now.st_mode & 07777 & ~kOthersBits) != 0))) {
            found.emplace(fmt::format("its folder {} cannot be closed: {}", shown, std::strerror(errno)), "");
            ::close(sub);
            return false;
        }
        found = foreign_entry(sub, uid, deep, closing, shown + "/", depth + 1);
        ::close(sub);
        return !found;
    });
    if (!listed) return std::pair<std::string, std::string>{"its entries cannot be listed: " + listed.error(), ""};
    return found;
}

DirClosing unsafe_for(std::optional<std::pair<std::string, std::string>> other) {
    return {DirClosing::Kind::unsafe, std::move(other->first), std::move(other->second)};
}

// The directory open at `fd` (ours, `now` its stat, open to others) closed with everything in it:
// looked into at any depth as it is (found holding another user's entry, nothing is changed);
// then everything in it closed, each folder before it is looked into again (a process of theirs
// whose working directory is an open folder could still put an entry there, not into a closed
// one), and each file of ours; then the directory itself; then its top looked at once more, for
// an entry put there meanwhile, which opens it again as it was, so that every later look refuses
// it too. Closed last, a directory found closed has everything in it closed: a kill on the way
// leaves it open, and the next look does it all again. Names are shown below `prefix`. A chmod of
// the directory that fails leaves it open (`left_open`, "chmod: <reason>").
DirClosing close_open_dir(int fd, const struct stat& now, uid_t me, const std::string& prefix) {
    if (auto other = foreign_entry(fd, me, true, false, prefix)) return unsafe_for(std::move(other));
    if (auto other = foreign_entry(fd, me, true, true, prefix)) return unsafe_for(std::move(other));
    if (::fchmod(fd, (now.st_mode & (S_ISUID | S_ISGID)) | S_IRWXU) != 0)
        return {DirClosing::Kind::left_open, fmt::format("chmod: {}", std::strerror(errno)), {}};
    if (auto other = foreign_entry(fd, me, false, false, prefix)) {
        (void)::fchmod(fd, now.st_mode & 07777);
        return unsafe_for(std::move(other));
    }
    return {DirClosing::Kind::closed, {}, {}};
}

// The folders named `names` in the directory open at `fd` (a home left open, whose other entries
// are not ours to close) that are open to others, each closed as an open home is.
std::optional<DirClosing> close_named_folders(int fd, uid_t me, const std::vector<std::string_view>& names) {
    for (std::string_view name : names) {
        const std::string n(name);
        struct stat st {};
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        if ((st.st_mode & kOthersBits) == 0) continue;  // closed: nobody else put anything there since
        const int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (sub < 0 && errno == ENOENT) continue;  // made again, ours, when it is taken
        if (sub < 0)
            return DirClosing{DirClosing::Kind::unsafe, fmt::format("its folder {} cannot be looked into: {}", n, std::strerror(errno)), {}};
        const Fd held(sub);
        struct stat now {};
        if (::fstat(sub, &now) != 0 || now.st_ino != st.st_ino || now.st_uid != me)
            return DirClosing{DirClosing::Kind::unsafe, fmt::format("its folder {} was replaced while it was looked at", n), {}};
        DirClosing closing = close_open_dir(sub, now, me, n + "/");
        if (closing.kind == DirClosing::Kind::left_open)
            return DirClosing{DirClosing::Kind::unsafe, fmt::format("its folder {} cannot be closed: {}", n, closing.why), {}};
        if (closing.kind == DirClosing::Kind::unsafe) return closing;
    }
    return std::nullopt;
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
    return fail(to_valid_utf8(path.native()) + ": " + std::strerror(made));
}

DirClosing close_to_others(const fs::path& dir, const struct stat& st, const std::vector<std::string_view>& own_folders) {
    using Kind = DirClosing::Kind;
    const uid_t me = ::geteuid();
    if (st.st_uid != me) return {Kind::unsafe, fmt::format("it belongs to user {}", st.st_uid), {}};
    auto opened = open_regular(dir, O_RDONLY | O_DIRECTORY);
    if (!opened) return {Kind::unsafe, std::strerror(opened.error()), {}};
    const int fd = opened->get();
    struct stat now {}, root {};
    if (::fstat(fd, &now) != 0) return {Kind::unsafe, std::strerror(errno), {}};
    // Replaced since it was looked at: what it is now was not looked at.
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || now.st_uid != me)
        return {Kind::unsafe, "it was replaced while it was looked at", {}};
    if (auto other = foreign_entry(fd, me, false)) return unsafe_for(std::move(other));
    std::string_view left_open;
    if (now.st_mode & S_ISVTX) left_open = "it is a shared directory (its sticky bit is set)";
    else if (::stat("/", &root) == 0 && root.st_dev == now.st_dev && root.st_ino == now.st_ino)
        left_open = "it is the root directory";
    if (!left_open.empty()) {
        // What else it holds is not ours to close, nor read by us; our own folders in it are.
        if (auto unsafe = close_named_folders(fd, me, own_folders)) return std::move(*unsafe);
        return {Kind::left_open, std::string(left_open), {}};
    }
    return close_open_dir(fd, now, me, {});
}

namespace {

// The components of `path`, last first (a stack); "" and "." left out.
void push_components(std::vector<std::string>& stack, std::string_view path) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        at = end + 1;
    }
    stack.insert(stack.end(), parts.rbegin(), parts.rend());
}

// Why another user could change what the folder `path` (`st` from lstat) holds; nothing when no
// other user can: root's or ours, and writable by nobody else unless sticky, where only an
// entry's owner moves it.
std::optional<std::string> others_can_change(const std::string& path, const struct stat& st, uid_t me) {
    if (st.st_uid != 0 && st.st_uid != me) return fmt::format("its folder {} belongs to user {}", to_valid_utf8(path), st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return fmt::format("its folder {} can be written by other users (mode {:04o})", to_valid_utf8(path), st.st_mode & 07777);
    return std::nullopt;
}

// As many links as a lookup of the kernel follows.
constexpr int kMaxLinks = 40;

}  // namespace

Status nobody_else_above(const fs::path& path) {
    const uid_t me = ::geteuid();
    std::string given = path.native();
    if (given.empty()) return {};
    if (given.front() != '/') {
        std::string cwd(4096, '\0');
        while (!::getcwd(cwd.data(), cwd.size())) {
            if (errno != ERANGE) return fail(fmt::format("its working directory cannot be looked at: {}", std::strerror(errno)));
            cwd.resize(cwd.size() * 2);
        }
        given = cwd.c_str() + std::string("/") + given;
    }
    std::vector<std::string> todo;
    push_components(todo, given);
    std::string dir = "/";
    int links = 0;
    struct stat st {};
    auto look = [&](const std::string& p) -> Status {
        if (::lstat(p.c_str(), &st) == 0) return {};
        return fail(fmt::format("its folder {} cannot be looked at: {}", to_valid_utf8(p), std::strerror(errno)));
    };
    if (auto s = look(dir); !s) return s;
    if (auto why = others_can_change(dir, st, me)) return fail(std::move(*why));
    while (!todo.empty()) {
        const std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == "..") {
            // `dir` holds no link: its parent is the one the kernel goes to.
            dir = dir.substr(0, std::max<size_t>(dir.rfind('/'), 1));
            continue;
        }
        const std::string next = dir == "/" ? "/" + part : dir + "/" + part;
        if (auto s = look(next); !s) return s;
        if (S_ISLNK(st.st_mode)) {
            // Its owner could put another in its place where the folder's sticky bit lets only
            // owners move entries; ours or root's, it leads where its maker chose.
            if (st.st_uid != 0 && st.st_uid != me)
                return fail(fmt::format("its path goes through {}, a symbolic link that belongs to user {}", to_valid_utf8(next),
                                        st.st_uid));
            if (++links > kMaxLinks) return fail(fmt::format("its path goes through {}: {}", to_valid_utf8(next), std::strerror(ELOOP)));
            std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
            const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size())
                return fail(fmt::format("its path goes through {}, which cannot be read", to_valid_utf8(next)));
            target.resize(static_cast<size_t>(n));
            if (!target.empty() && target.front() == '/') dir = "/";  // judged first
            push_components(todo, target);
            continue;
        }
        if (todo.empty()) break;  // the home itself: not judged here
        if (!S_ISDIR(st.st_mode)) return fail(fmt::format("its folder {}: {}", to_valid_utf8(next), std::strerror(ENOTDIR)));
        if (auto why = others_can_change(next, st, me)) return fail(std::move(*why));
        dir = next;
    }
    return {};
}

}  // namespace vyk
