#include "sys/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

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

// The first entry of the directory open at `fd` that belongs to another user than `uid`: why
// ("it holds <name>, which belongs to user N") and its name (below `prefix`); nothing when there
// is none. With `deep`, the folders in it are looked into too, links never followed: a folder an
// older build left open to all may hold what another user put there. With `closing`, each folder
// open to others is closed before it is looked into, so what it holds then is all it will hold.
// An unreadable listing is a reason too: what it holds is unknown. An entry gone meanwhile is
// passed over.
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
                        ((now.st_mode & (S_IRWXG | S_IRWXO)) != 0 &&
                         ::fchmod(sub, now.st_mode & 07777 & ~static_cast<mode_t>(S_IRWXG | S_IRWXO)) != 0))) {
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

DirClosing close_to_others(const fs::path& dir, const struct stat& st) {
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
    if (auto other = foreign_entry(fd, me, false)) return {Kind::unsafe, std::move(other->first), std::move(other->second)};
    if (now.st_mode & S_ISVTX) return {Kind::left_open, "it is a shared directory (its sticky bit is set)", {}};
    if (::stat("/", &root) == 0 && root.st_dev == now.st_dev && root.st_ino == now.st_ino)
        return {Kind::left_open, "it is the root directory", {}};
    // Once closed it is never looked into again: whatever another user left in a folder of it
    // that was open too is found now, or never.
    if (auto other = foreign_entry(fd, me, true)) return {Kind::unsafe, std::move(other->first), std::move(other->second)};
    if (::fchmod(fd, (now.st_mode & (S_ISUID | S_ISGID)) | S_IRWXU) != 0)
        return {Kind::left_open, fmt::format("chmod: {}", std::strerror(errno)), {}};
    // Closed, it takes no entry of another user's any more; but a process of theirs that stood in
    // one of its open folders (its working directory) still could put one there. So each such
    // folder is closed too, before it is looked into again. What is found now (put there since
    // the first look) refuses the home, which is opened again as it was, so that every later look
    // refuses it too.
    if (auto other = foreign_entry(fd, me, true, true)) {
        (void)::fchmod(fd, now.st_mode & 07777);
        return {Kind::unsafe, std::move(other->first), std::move(other->second)};
    }
    return {Kind::closed, {}, {}};
}

}  // namespace vyk
