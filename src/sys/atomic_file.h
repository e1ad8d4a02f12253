#pragma once
// Whole-file replacement for files other processes read (from text, keeping the old file's mode,
// or as a copy of another file), and the set-aside of a file we cannot parse, so that whatever
// replaces it loses nothing. Every file that another process reads, "info.json" included, is
// replaced this way, never truncated in place; a file that exists but cannot be parsed is set
// aside before it is replaced, never silently overwritten.
//
// The temporary is created exclusively. A writer killed before its rename leaves it behind, so
// every replacement first lists the target's directory once and removes the regular files named
// "<name>.<pid>.<n>.tmp" of exactly that target whose pid the pid guard finds not alive: a live
// pid's stays, even a reused one (its removal waits); no link is followed, and a link or directory
// so named stays. This runs under the target's lock where it has one. The directories so listed
// are small (a perch directory, "pulses" with one file per perch, the vykery directory for the
// wrappers' pid files at a start); a name that is not UTF-8 writes through "epoch" and removes
// nothing.

#include <filesystem>
#include <string_view>

#include "sys/result.h"

namespace vyk {

// The permission bits of a file that `atomic_write_string` writes.
enum class FileBits {
    home,  // 0600: a file of the home is its user's alone
    kept,  // the replaced file's bits, 0644 less the umask for a new one: a file outside the home
           // (the project's agent-id list), as `atomic_write_string_keep_mode` and
           // `atomic_copy_file` keep theirs
};

// Replaces `path` whole with `text` through a uniquely named sibling ("<name>.<pid>.<n>.tmp") and a
// rename; on failure the temporary is removed, the target keeps its old content, and the error
// names the failed step. Every replacement (these three functions) first removes the temporaries
// of `path` that writers no longer running left beside it (killed before their rename).
Status atomic_write_string(const std::filesystem::path& path, std::string_view text, FileBits bits = FileBits::home);
// As `atomic_write_string`, for a file someone else owns: the new file keeps the old one's
// permission bits, and a symbolic link stays a link, its final target being the file replaced.
// A file we may not write (its mode without a write bit for us, root included) is left as it is,
// with an error.
Status atomic_write_string_keep_mode(const std::filesystem::path& path, std::string_view text);
// Replaces `target` whole with a copy of `source`, with the source's permission bits: a sibling is
// written, then renamed over the target, so a running executable can be replaced and no reader
// ever sees a cut copy.
Status atomic_copy_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Renames a file we cannot parse to "<name>.corrupt-<epoch>" (then "-2", "-3", … when taken), so
// that whatever replaces it loses nothing and it stays for inspection. Returns the new name.
Result<std::filesystem::path> set_aside_corrupt(const std::filesystem::path& path);

// Where `keep_corrupt_aside` put the damaged file.
struct KeptAside {
    std::filesystem::path path;  // "<name>.corrupt-<epoch>", as `set_aside_corrupt` names it
    bool still_in_place = true;  // linked there: the damaged file also stands at its own name still
};
// As `set_aside_corrupt` for a file whose whole parts are written anew in its place: the damaged
// file gets its aside name as a second link and stays where it is until the caller's replacement
// is renamed over it, so the name never stands empty and a kill or a failed write in between loses
// nothing (the next reader finds the damaged file again). Where no link can be made (a directory)
// it is moved aside.
Result<KeptAside> keep_corrupt_aside(const std::filesystem::path& path);

}  // namespace vyk
