#pragma once
// Where everything lives on disk: the home directory, the vykery directory with one directory per
// perch, the tracked store, the status, pulse and bin folders; whole-file replacement; a few small
// shared helpers. Nothing is cached: every call reads the environment afresh.
//
// The creating accessors stop the invocation (FatalStop) when a directory cannot be made. The
// path functions take ids unvalidated, but refuse "", ".", ".." and anything holding "/" or NUL
// as a fatal stop: joined, such an id would escape or replace the base directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/types.h"

namespace vyk {

namespace fs = std::filesystem;

// The home: QEL_HOME as given when non-empty, else `platform_default`; created when missing.
fs::path qel_home();
// LOCALAPPDATA/qel, else XDG_DATA_HOME/qel (absolute only), else HOME/.local/share/qel, else the
// password file's home/.local/share/qel. Creates nothing.
fs::path platform_default();

fs::path vykery_dir();                                 // home/vykery, created
fs::path perch_dir(std::string_view id);               // vykery/<id>, never created
fs::path info_file(std::string_view id);               // perch/info.json
fs::path ready_file(std::string_view id);              // perch/ready
fs::path last_commune_epoch_path(std::string_view id); // perch/.last-commune-epoch
fs::path psyche_dir();                                 // home/psyches/tracked, created
fs::path tracked_root();                               // the same directory as psyche_dir
fs::path seed_path();                                  // tracked/seed, never created
fs::path agent_worktree_path(std::string_view name);   // tracked/agents/<name>, never created
fs::path project_worktree_path(std::string_view name); // tracked/projects/<name>, never created
fs::path echo_input_path(uint64_t epoch);              // tracked/echo-input-<epoch>.jsonl
fs::path status_dir();                                 // home/status, created
fs::path pulse_dir();                                  // home/pulses, created
fs::path bin_dir();                                    // home/bin, created
fs::path last_seen_version_path();                     // home/last-seen-version.json

// "a-" + `name` and "p-" + `name`, unchanged otherwise.
std::string agent_branch(std::string_view name);
std::string project_branch(std::string_view name);

// Replaces `path` whole with `text` through a uniquely named sibling and a rename; on failure the
// temporary is removed, the target keeps its old content, and the error names the failed step.
Status atomic_write_string(const fs::path& path, std::string_view text);

// Renames a file we cannot parse to "<name>.corrupt-<epoch>" (then "-2", "-3", … when taken), so
// that whatever replaces it loses nothing and it stays for inspection. Returns the new name.
Result<fs::path> set_aside_corrupt(const fs::path& path);

// Writes the decimal `secs` as the perch's commune cursor; errors are dropped.
void write_last_commune_epoch(std::string_view id, uint64_t secs);
void touch_last_commune_epoch(std::string_view id);

// Whole seconds since the epoch; 0 when the clock is earlier.
int64_t now_epoch_secs();
// "<unix secs>-<pid>"; stops with "System clock before UNIX epoch" when the clock is earlier.
std::string fallback_session_id();

// The path as text with "/" for "\" and no leading "//?/"; bad UTF-8 becomes U+FFFD.
std::string to_forward_slash(const fs::path& path);
// Every character other than an ASCII letter, digit or "-" becomes "-" (one per character).
std::string encode_project_path(const fs::path& path);

// USERPROFILE when non-empty, else HOME when non-empty, else the password file's home.
fs::path user_profile_dir();
// CLAUDE_CONFIG_DIR/projects when set and non-empty, else user profile/.claude/projects.
fs::path claude_projects_root();
// The host's configuration folder: CLAUDE_CONFIG_DIR when non-empty, else user profile/.claude.
fs::path claude_config_dir();

// Returns the value of environment variable `name` when it is set, non-empty and valid UTF-8.
std::optional<std::string> env_nonempty(const char* name);

// ---- Perch queries and project history ------------------------------------------------------
// None of these reports an error: a failure to read, parse or run something is the negative
// answer. The id-based ones go through `perch_dir` and never create a perch directory.

// "ready" exists, "info.json" parses, and the pid is a text (any text, "BUSY" included: no
// process check) or a live process.
bool is_perch_online(std::string_view id);
// Every directory of the vykery directory whose "info.json" parses, in listing order.
std::vector<std::pair<std::string, InfoJson>> enumerate_perches();
// True when the id is a non-empty prefix, "-w" and digits only, that "-w" being the last one.
bool is_worker_perch(std::string_view id);

// The repository name in a remote URL: after the last "/", then after the last ":", less one
// ".git"; none when that leaves nothing.
std::optional<std::string> parse_remote_basename(std::string_view url);
// The name of the nearest directory from `dir` upwards that holds ".git", else none.
std::optional<std::string> git_root_name(const fs::path& dir);
// The repository name of `dir`'s "origin" remote (`git -C <dir> remote get-url origin`), else none.
std::optional<std::string> git_remote_origin_basename(const fs::path& dir);
// [root name] or [root name, origin name] inside a git working tree; else the current
// directory's own name; empty when there is none.
std::vector<std::string> derive_current_repo_names();

// Appends the `names` not yet there to the perch's "project_history", keeping every other member
// and its place; the record is replaced whole under its file lock, and untouched when nothing is new.
void append_project_history(std::string_view id, const std::vector<std::string>& names);
bool perch_has_repo_history(std::string_view id, std::string_view name);
// `perch_has_repo_history` of each name in turn; false for no names.
bool perch_has_any_repo_history(std::string_view id, const std::vector<std::string>& names);

// The soft stop: removes "ready", "poison", ".idle-ready", ".has-messages" and the "*.msg" files of
// "inbox" in `perch`; the record, the spool and everything else stay.
void clear_perch_markers(const fs::path& perch);
void clear_perch_markers(const fs::path& perch, std::string_view unused_id);

}  // namespace vyk
