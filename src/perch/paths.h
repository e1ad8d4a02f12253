#pragma once
// Where everything lives on disk: the home directory, the vykery directory with one directory per
// perch, the tracked store, the status, pulse and bin folders, the host's configuration folder, and
// the path texts built from them. Every call reads the environment afresh; the verdict on the home
// it names is kept for the process (see `look_at_home`).
//
// The creating accessors make their directories for the user alone (0700), below the home only
// (the home and the folders above it are made by the look at it, once judged), and stop the
// invocation (FatalStop) when one cannot be made or looked at ("<path>: <reason>"). Every name
// and path their messages show is `printable` (control characters written out). The
// path functions take ids unvalidated, but refuse "", ".", ".." and anything holding "/" or NUL
// as a fatal stop: joined, such an id would escape or replace the base directory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/fatal.h"

namespace vyk {

namespace fs = std::filesystem;

// The home: QEL_HOME as given when non-empty, else `platform_default`; created when missing, for
// its user alone (0700), and closed to other users (0700) when it is open to them and ours to close.
// Only a home of the effective user's own is used (root's too): one that another user owns (after
// links), a symbolic link another user made, one that another user can move or replace through a
// folder above it (judged before anything is made there: `walk_path`), or an open one holding an
// entry another user owns is refused as a fatal stop ("Refusing QEL_HOME: <home>: it belongs to
// user N -- set QEL_HOME to a directory of your own"). The line says what to do where one thing
// mends it: for a folder of ours that others may write, what closes it ("... -- chmod g-w /x");
// for a home, a folder above it or a link on the way that another user owns, another home, and for
// a default home that is theirs, or lies in the HOME given that is theirs (root given that user's
// HOME), running as them first ("Refusing the qel home: ...: its folder /home/u1 belongs to user
// 1001 -- run vyk as user u1, or set QEL_HOME to a directory of your own"). A home that cannot be
// made for want of permission says so too ("Failed to create qel home directory: <home>:
// Permission denied -- set QEL_HOME to a directory of your own"), with whose HOME it is when the
// default home lies in another user's HOME ("... -- HOME /root belongs to user root: set QEL_HOME
// to a directory of your own"). The path returned, and every path the accessors below return, leads
// through the home's open directory (`HomeLook::via`).
fs::path qel_home();
// The advice of a refusal that nothing but another home mends, said by the line and by doctor.
inline constexpr std::string_view kOwnHomeAdvice = "set QEL_HOME to a directory of your own";
// How other users stood to the home when `look_at_home` looked, and what it did about it.
struct HomeAccess {
    enum class Kind {
        private_to_user,  // not open to others (or just made, or no directory to look at)
        closed,           // it was open: group and other access are taken away now
        left_open,        // open, and not ours to close (`why`), but all it holds is ours
        refused,          // not ours to use (`why`)
    };
    Kind kind = Kind::private_to_user;
    unsigned mode = 0;          // closed, left_open, refused: the mode bits it had
    std::string why;            // left_open: why it was not closed; refused: why it is not used
    std::string foreign_entry;  // refused for an entry another user owns: its name
    std::string advice;         // refused, what the line says to do: "chmod g-w /x", "set QEL_HOME to ..."
};
struct HomeLook {
    fs::path path;  // the home as its variable names it: what lines show
    // What every file of the home is reached through once it is judged: the path through the
    // home's open directory ("/proc/self/fd/N", `sys/dir_anchor`), so that a folder above it that
    // changes later leads no lookup of ours elsewhere; `path` itself where there is no such path.
    fs::path via;
    HomeAccess access;
    std::optional<FatalStop> refusal;  // refused: the stop `qel_home` makes of it
    std::string_view refusing;         // the opening of a refusal: "Refusing QEL_HOME" or "Refusing the qel home"
};
// `qel_home`, also saying how other users stood to the home and what was done (for `doctor`); a
// refused home is returned, not stopped on. The look is made once per process and home: a home
// closed to others (and a refused one) is not looked at again; one left open is looked at again
// only once its directory's stat changed (an entry added at its top). A relative home is looked at
// again when the working directory is another; so is a home whose look another effective user made.
// A look made again that finds another directory at the home's path than the one this process uses
// refuses it ("it was moved or replaced while this process used it"), unless the one it used is
// gone (removed): no process moves from the directory it judged to one it did not.
HomeLook look_at_home();
// For a process that lives long (the poll, the wrapper, the supervisors), every few seconds: the
// look at the home made afresh, nothing made, as a new command would make it (the account files
// and user database read again once they changed). The refusal a new command would give (another
// user may now change a folder of its path; a step that cannot be looked at is refused with its
// error), or, when the path no longer leads to the directory this process judged (kept open or
// reached by its path), "it was moved or replaced while this process used it" (or "... moved or
// removed ..." when nothing stands there); nothing while it holds.
std::optional<FatalStop> recheck_home();
// How often a long-lived process calls `recheck_home`.
inline constexpr std::chrono::seconds kHomeRecheckEvery{2};
// LOCALAPPDATA/qel, else XDG_DATA_HOME/qel (absolute only), else HOME/.local/share/qel, else the
// password file's home/.local/share/qel. Creates nothing.
fs::path platform_default();

fs::path vykery_dir();                                 // home/vykery, created
fs::path perch_dir(std::string_view id);               // vykery/<id>, never created
fs::path info_file(std::string_view id);               // perch/info.json
fs::path ready_file(std::string_view id);              // perch/ready
fs::path last_commune_epoch_path(std::string_view id); // perch/.last-commune-epoch
fs::path has_messages_file(std::string_view id);       // perch/.has-messages: the spool may hold rows
fs::path psyche_dir();                                 // home/psyches/tracked, created
fs::path tracked_root_path();                          // the same, never created
fs::path tracked_root();                               // the same directory as psyche_dir
fs::path seed_path();                                  // tracked/seed, never created
fs::path agent_worktree_path(std::string_view name);   // tracked/agents/<name>, never created
fs::path project_worktree_path(std::string_view name); // tracked/projects/<name>, never created
fs::path echo_input_path(uint64_t epoch);              // tracked/echo-input-<epoch>.jsonl
fs::path status_dir();                                 // home/status, created
fs::path pulse_dir();                                  // home/pulses, created
fs::path bin_dir();                                    // home/bin, created
fs::path last_seen_version_path();                     // home/last-seen-version.json
// home/<name> for the home's folders no accessor above names ("session-index", "suppressions",
// "locks"): made for the user alone when missing (a failure shows in its use), and, like every
// folder an accessor takes, one that another user made refuses the home (a fatal stop).
fs::path home_subfolder(std::string_view name);

// Writes the decimal `secs` as the perch's commune cursor; errors are dropped.
void write_last_commune_epoch(std::string_view id, uint64_t secs);
void touch_last_commune_epoch(std::string_view id);
// The perch's commune cursor; nothing when the file is missing or does not hold a decimal number.
std::optional<int64_t> read_last_commune_epoch(std::string_view id);

// "<unix secs>-<pid>"; stops with "System clock before UNIX epoch" when the clock is earlier.
std::string fallback_session_id();

// `path` as another program (the host and its model) or a record is given it: a path through the
// home's open directory written as the home's own path, which another process can look up; bad
// UTF-8 becomes U+FFFD.
std::string path_for_others(const fs::path& path);
// `path_for_others` with "/" for "\" and no leading "//?/".
std::string to_forward_slash(const fs::path& path);
// Every character other than an ASCII letter, digit or "-" becomes "-" (one per character).
std::string encode_project_path(const fs::path& path);

// USERPROFILE when non-empty, else HOME when non-empty, else the password file's home.
fs::path user_profile_dir();
// CLAUDE_CONFIG_DIR/projects when set and non-empty, else user profile/.claude/projects.
fs::path claude_projects_root();
// The host's configuration folder: CLAUDE_CONFIG_DIR when non-empty, else user profile/.claude.
fs::path claude_config_dir();

}  // namespace vyk
