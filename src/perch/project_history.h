#pragma once
// The repositories a perch has worked in: the names of the current directory's repository, and
// the "project_history" list of the perch's record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

namespace vyk {

// The repository name in a remote URL: after the last "/", then after the last ":", less one
// ".git"; none when that leaves nothing.
std::optional<std::string> parse_remote_basename(std::string_view url);
// The name of the nearest directory from `dir` upwards that holds ".git", else none.
std::optional<std::string> git_root_name(const std::filesystem::path& dir);
// The repository name of `dir`'s "origin" remote (`git -C <dir> remote get-url origin`), else none.
std::optional<std::string> git_remote_origin_basename(const std::filesystem::path& dir);
// [root name] or [root name, origin name] inside a git working tree; else the current
// directory's own name; empty when there is none.
std::vector<std::string> derive_current_repo_names();

// Appends the `names` not yet there to the perch's "project_history", keeping every other member
// and its place; the record is replaced whole under its file lock, and untouched when nothing is
// new. A lock not had is the error, the record untouched.
Status append_project_history(std::string_view id, const std::vector<std::string>& names);
// The same for a caller that holds the record's lock already.
void add_project_history_held(std::string_view id, const std::vector<std::string>& names);
bool perch_has_repo_history(std::string_view id, std::string_view name);
// `perch_has_repo_history` of each name in turn; false for no names.
bool perch_has_any_repo_history(std::string_view id, const std::vector<std::string>& names);

}  // namespace vyk
