#pragma once
// Directories of ours: made with their missing parents without throwing, and a directory closed to
// other users when it is ours to close.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

namespace vyk {

// Makes the directory `path` with `mode`, and its missing parents with `parents_mode` (the umask
// narrows both); a directory already there, or made meanwhile by another process, is no failure.
// The error is "<path>: <reason>" ("Not a directory" when something else stands there).
Status make_dirs(const std::filesystem::path& path, unsigned mode = 0700, unsigned parents_mode = 0700);

// Calls `visit` with the name of each entry of the directory open at `dir_fd` ("." and ".." left
// out) until it returns false; `dir_fd` itself is left as it was. The error is the listing's.
Status for_each_entry(int dir_fd, const std::function<bool(std::string_view)>& visit);

// What `close_to_others` found and did.
struct DirClosing {
    enum class Kind {
        closed,     // group and other access were taken away
        left_open,  // ours, and every entry in it ours, but not ours to close (`why`)
        unsafe,     // another user owns it or an entry in it, or that could not be told (`why`)
    };
    Kind kind = Kind::closed;
    std::string why;
    std::string foreign_entry;  // unsafe for an entry another user owns: its name
};
// Takes group and other access away from the directory `dir` (`st` being what stat(2) found there),
// leaving it 0700 (and any set-id bit it had), when it is ours to close: owned by our effective
// user, holding nothing of another user's (closed, they would lose their own files; and what they
// put there is not ours to trust), not a shared directory (sticky, as /tmp is), and not the root
// directory. Before it is closed its folders are looked into as well, at any depth (a folder an
// older build left open may hold another user's files). Then its folders open to others are
// closed, each before it is looked into again, and its files open to others, and only then the
// directory itself (a kill on the way leaves it open for the next look to finish), whose top is
// looked at once more: another user's entry found then leaves it as it was, and unsafe. A shared or
// root directory, left open, is looked at only at its top and in its folders named `own_folders`
// (the only ones we use): each of those open to others is looked into and closed in the same way.
// Looks at the directory through one descriptor, so what is closed is what was looked at; follows
// no link inside it.
DirClosing close_to_others(const std::filesystem::path& dir, const struct stat& st,
                           const std::vector<std::string_view>& own_folders = {});

// Whether no other user can move or replace `path` through the folders above it: every folder a
// lookup of `path` passes through from "/" (links followed, a link at its end too) is root's or
// ours and writable by nobody else unless it is sticky (as /tmp is: there only an entry's owner
// may move it, and the next entry on the way is root's or ours), and every link on the way is
// root's or ours. The last folder of the lookup, `path` itself, is not judged. The error says why
// not: "its folder /x belongs to user N", "its folder /x can be written by other users (mode
// 0777)", "its path goes through /x/l, a symbolic link that belongs to user N", "its folder /x
// cannot be looked at: <reason>".
Status nobody_else_above(const std::filesystem::path& path);

}  // namespace vyk
