#pragma once
// Directories a process judged once and keeps open for the rest of its life (the home), reached
// from then on by a path through the descriptor, "/proc/self/fd/N/...". The kernel resolves such a
// path from the open directory itself, so a folder above it that another user can change later
// (given write, then swapped with renameat2 RENAME_EXCHANGE) leads no lookup of ours anywhere
// else; and libraries that take only a path (SQLite, git in a child) stay on the directory that
// was judged. An anchor is never closed: paths through it are handed out for the process's life.
//
// The children of `run_process` keep every anchor open at its own number, so a path through one
// given to a child (git's -C, a child's working directory) leads where it leads for us. What is
// shown to people, written in records or given to a host keeps the directory's own path: the
// anchored prefix is written back as the text it was anchored for (`anchored_as_text`, which
// `printable` applies).

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace vyk {

// Keeps a copy of `dir_fd` (a descriptor of a directory, O_PATH will do; the caller keeps its own)
// for the process's life as the anchor of the path `text`, and returns the path through it
// ("/proc/self/fd/N"). A directory anchored already for the same text (the same device and inode)
// keeps its first anchor, whose path is returned. Nothing when no path through a descriptor leads
// to it (no /proc mounted): the caller uses `text` itself then.
std::optional<std::string> anchor_directory(int dir_fd, std::string text);

// `s` with every path through an anchor written as the text it was anchored for; `s` unchanged
// when it holds none (the common case costs one search).
std::string anchored_as_text(std::string_view s);

// The anchors' descriptors, ascending: what a child keeps open at the same numbers.
std::vector<int> anchor_fds();

// Where the kernel is to look `path` up, for the *at system calls: for a path through an anchor
// ("/proc/self/fd/N/rest") the anchor's descriptor and `rest` (pointing into `path`), else
// AT_FDCWD and `path`. Both lead to the same file; the *at form spares the walk through /proc,
// which a process pays at each lookup and a poll at every pass. Takes no lock.
struct LookupAt {
    int dir;
    const char* path;
};
LookupAt lookup_at(const char* path);

// The stat of the anchored directory whose path through its descriptor is `access`; nothing when
// `access` is no anchor's path or the fstat fails.
std::optional<struct stat> anchor_stat(std::string_view access);

}  // namespace vyk
