#pragma once
// Directories of ours: made with their missing parents without throwing, a path walked from "/"
// with every folder on the way judged before anything is made in it, and a directory closed to
// other users when it is ours to close.
//
// The walk goes one folder at a time, each looked up (no link followed) from the one before it, so
// the kernel's lookups grow with the depth, not with its square as a full-path lstat of every
// prefix made them; the next step starts only from folders judged already. A missing folder is made
// only in a folder judged safe, so a path that leads through another user's folder (their home as
// root's HOME, "..", /proc/<pid>/cwd, /dev/fd/N) is refused with nothing made. A link is followed
// by its text, and the kernel's own lookup of it must lead to the same directory: a /proc link
// names its target by a text that need not lead there.
//
// The closing takes write access for group and others away from a folder before it lists it: the
// kernel checks a rename, a link or a new entry against the folder's mode when it is made, so
// nobody else can change what the folder holds from then on, even through a descriptor or a working
// directory they hold there, and every name listed stays the entry it named (listing each name of
// an open top and opening it later let a user who swapped two folders meanwhile (renameat2
// RENAME_EXCHANGE) meet one folder twice and miss the other, left open). The folders below are
// closed before they are listed, the files as they are met; the top itself, only frozen (write
// taken away where search is left), is closed last, so a command killed on the way leaves it open
// for the next to do all again. Each folder is listed once. Another user's entry found anywhere
// puts back every mode the closing changed.

#include <sys/stat.h>

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/fd.h"
#include "sys/result.h"

namespace vyk {

// Makes the directory `path` with `mode`, and its missing parents with `parents_mode` (the umask
// narrows both); a directory already there, or made meanwhile by another process, is no failure.
// The error is "<path>: <reason>" ("Not a directory" when something else stands there).
Status make_dirs(const std::filesystem::path& path, unsigned mode = 0700, unsigned parents_mode = 0700);

// Calls `visit` with the name of each entry of the directory open at `dir_fd` ("." and ".." left
// out) until it returns false; `dir_fd` itself is left as it was. The error is the listing's.
Status for_each_entry(int dir_fd, const std::function<bool(std::string_view)>& visit);

// What stood in the way of `walk_path`.
struct PathFault {
    enum class Kind {
        unreachable,  // a look or a mkdir failed (`err`) at `where`, as the kernel's lookup would
        refused,      // another user could move or replace the path (`why`)
    };
    Kind kind = Kind::unreachable;
    int err = 0;
    std::string where;   // unreachable: the path of the component that failed; refused for another
                         // user's folder or link (`owner`): its path
    std::string why;     // refused: "its folder /x belongs to user N", ...
    std::string advice;  // refused for a folder of ours that others may write: "chmod g-w /x"
    std::optional<uint32_t> owner;  // refused for another user's folder or link: that user
};
// The end of a walked path.
struct PathEnd {
    Fd parent;          // a folder above it (O_PATH), reached from "/" one folder at a time
    std::string name;   // its path from there, through folders judged already ("." for "/")
    struct stat st {};  // what stands there; a link at the end is followed only when it is ours
    bool made = false;  // the walk made it
};
enum class MakeMissing { no, yes };
// Walks `path` (a relative one from the working directory) from "/": every folder a lookup of it
// passes through (links followed, a link at its end too) is judged as `nobody_else_above` says,
// as it is reached, before the next is looked up in it. With `MakeMissing::yes` a missing folder
// is made (0755, the end 0700, less the umask) in the folder just judged, never through a link
// whose target is missing ("File exists", as mkdir through a dangling link); one another process
// made meanwhile is looked at as any. A link at the end that another user made is refused ("it is
// a symbolic link that belongs to user N"), as is a link whose text leads elsewhere than the
// kernel's lookup of it ("its path goes through /x/l, which does not lead where its text says").
// All names shown are `printable`.
Result<PathEnd, PathFault> walk_path(const std::filesystem::path& path, MakeMissing make);

// Whether no other user can move or replace `path` through the folders above it: every folder a
// lookup of `path` passes through from "/" (links followed, a link at its end too) is root's or
// ours and writable by nobody else unless it is sticky (as /tmp is: there only an entry's owner
// may move it, and the next entry on the way is root's or ours), and every link on the way is
// root's or ours. A folder its group may write counts as others' unless the user is the group's
// one member (`sole_member_of_group`: a user's private group), as the distribution's secure-shell
// server judges it. The last folder of the lookup, `path` itself, is not judged. The error says
// why not: "its folder /x belongs to user N", "its folder /x can be written by other users (mode
// 0777)" (for a group with another member "(mode 0775: its group g has another member, u2, by
// /etc/group)", the source that gives it named), "its path
// goes through /x/l, a symbolic link that belongs to user N", "its folder /x cannot be looked at:
// <reason>".
Status nobody_else_above(const std::filesystem::path& path);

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
// Takes group and other access away from the directory open at `dir_fd` (freshly opened, so that
// its listing starts at its top; `st` its fstat) and from everything in it, at any depth and never
// through a link, leaving the directory 0700 (and any set-id bit it had), when it is ours to close:
// owned by our effective user, holding nothing of another user's (closed, they would lose their own
// files; and what they put there is not ours to trust), not a shared directory (sticky, as /tmp
// is), and not the root directory. Frozen first and closed last (see above). A shared or root
// directory, or one whose chmod fails, is left open: only its top is looked at, and its folders
// named `own_folders` (the only ones we use), each of those open to others closed as a directory of
// ours is. An entry of another user's, a folder that cannot be looked into or closed ("its folder
// <name> cannot be closed: <reason>"), or a folder too deep leaves every mode as it was, and
// unsafe.
DirClosing close_to_others(int dir_fd, const struct stat& st, const std::vector<std::string_view>& own_folders = {});

}  // namespace vyk
