/*
 * Derives repository names for the current directory and keeps them in the perch record's
 * "project_history" list. Names come from the nearest folder holding ".git" and from the basename
 * of its "origin" remote URL, read through git; outside a repository, the directory's own name is
 * used. The list is edited on the raw JSON object of info.json, so members `InfoJson` does not
 * know keep their values. The record is rewritten whole by an atomic write only when a name was
 * added, and reads treat an unreadable, non-UTF-8 or non-object record as having no history.
 */
#include "perch/project_history.h"

#include <set>

#include "perch/paths.h"
#include "perch/record.h"
#include "sys/atomic_file.h"
#include "sys/fd.h"
#include "sys/file_lock.h"
#include "sys/json.h"
#include "sys/spawn.h"
#include "sys/utf8.h"

namespace vyk {

namespace {

std::optional<Json> read_info_object(std::string_view id) {
    const FileRead text = read_info_bytes(info_file(id));
    if (text.error || !is_valid_utf8(text.bytes)) return std::nullopt;
    auto j = parse_json_strict(text.bytes);
    if (!j || !j->is_object()) return std::nullopt;
    return std::move(*j);
}

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::optional<std::string> parse_remote_basename(std::string_view url) {
    if (url.empty()) return std::nullopt;
    if (const size_t slash = url.rfind('/'); slash != std::string_view::npos) url = url.substr(slash + 1);
    if (const size_t colon = url.rfind(':'); colon != std::string_view::npos) url = url.substr(colon + 1);
    if (url.size() >= 4 && url.substr(url.size() - 4) == ".git") url.remove_suffix(4);
    if (url.empty()) return std::nullopt;
    return std::string(url);
}

std::optional<std::string> git_root_name(const fs::path& dir) {
    fs::path d = dir;
    if (!d.empty() && !d.has_filename()) d = d.parent_path();  // "a/b/" names "a/b"
    for (;;) {
        std::error_code ec;
        // A ".git" file counts as well as a folder; an error in the check counts as absent and the
        // walk goes on up, ending at the root or, for a relative path, at its first component.
        if (fs::exists(d / ".git", ec)) return utf8_file_name(d);
        const fs::path up = d.parent_path();
        if (up.empty() || up == d) return std::nullopt;
        d = up;
    }
}

std::optional<std::string> git_remote_origin_basename(const fs::path& dir) {
    RunOptions options;
    // The C locale keeps git's output plain, and `trim` drops the newline git ends it with.
    options.set = {{"LC_ALL", "C"}};
    auto r = run_process({"git", "-C", dir.string(), "remote", "get-url", "origin"}, no_window(options));
    if (!r || r->exit_code != 0 || !is_valid_utf8(r->std_out)) return std::nullopt;
    return parse_remote_basename(trim(r->std_out));
}

std::vector<std::string> derive_current_repo_names() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return {};
    auto root = git_root_name(cwd);
    if (!root) {
        if (auto own = utf8_file_name(cwd)) return {*own};
        return {};
    }
    std::vector<std::string> names{*root};
    if (auto origin = git_remote_origin_basename(cwd); origin && *origin != *root) names.push_back(*origin);
    return names;
}

Status append_project_history(std::string_view id, const std::vector<std::string>& names) {
    if (names.empty()) return {};
    const auto lock = FileLock::for_file(info_file(id));
    if (!lock) return fail(lock.error());
    // The lock is held across the whole read and rewrite, so two appends cannot lose each other's
    // names; a record the held call cannot read or write still returns success here.
    add_project_history_held(id, names);
    return {};
}

void add_project_history_held(std::string_view id, const std::vector<std::string>& names) {
    if (names.empty()) return;
    const fs::path file = info_file(id);
    auto obj = read_info_object(id);
    if (!obj) return;

    Json list = Json::array();
    std::set<std::string> seen;
    // A history that is not a list is replaced by one holding only the new names; non-string
    // entries of a list are kept but never match a name.
    if (auto it = obj->find("project_history"); it != obj->end() && it->is_array()) {
        list = *it;
        for (const Json& e : *it)
            if (e.is_string()) seen.insert(e.get<std::string>());
    }
    bool added = false;
    for (const std::string& n : names) {
        // `seen` also drops duplicates within `names`: ["a","a"] onto an empty history appends "a"
        // once.
        if (seen.insert(n).second) {
            list.push_back(n);
            added = true;
        }
    }
    if (!added) return;
    (*obj)["project_history"] = std::move(list);
    (void)atomic_write_string(file, dump_compact(*obj));
}

bool perch_has_repo_history(std::string_view id, std::string_view name) {
    auto obj = read_info_object(id);
    if (!obj) return false;
    auto it = obj->find("project_history");
    if (it == obj->end() || !it->is_array()) return false;
    for (const Json& e : *it)
        if (e.is_string() && e.get_ref<const std::string&>() == name) return true;
    return false;
}

bool perch_has_any_repo_history(std::string_view id, const std::vector<std::string>& names) {
    for (const std::string& n : names)
        if (perch_has_repo_history(id, n)) return true;
    return false;
}

}  // namespace vyk
