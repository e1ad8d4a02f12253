/*
 * Tells from /proc whether a pid still runs a recorded program or works in a given home.
 * `read_cmdline` guards the pid, reads /proc/<pid>/cmdline whole and splits it at NULs.
 * `process_runs` and `find_processes` hold that argument vector to a caller's `ArgvMatch`, the
 * latter over every numeric /proc entry. `process_has_open` and `process_holds_removed` instead
 * walk /proc/<pid>/fd and compare each descriptor's target by device and inode, and for removed
 * files by the link text.
 */
#include "sys/cmdline.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "sys/fd.h"
#include "sys/proc.h"

namespace vyk {

std::vector<std::string> split_cmdline(std::string_view bytes) {
    std::vector<std::string> words;
    while (!bytes.empty()) {
        // "a\0b\0" gives "a" and "b": the last NUL leaves `bytes` empty, so no empty word follows.
        // "a\0b" ends at npos. "a\0\0b" keeps an empty middle word.
        const size_t end = bytes.find('\0');
        words.emplace_back(bytes.substr(0, end));
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + 1);
    }
    return words;
}

std::optional<std::vector<std::string>> read_cmdline(int64_t pid) {
    const auto p = guard_pid(pid);
    if (!p) return std::nullopt;
    const std::string path = "/proc/" + std::to_string(*p) + "/cmdline";
    const FileRead r = read_whole_file(path.c_str(), {.follow_links = true});  // /proc
    // An empty cmdline, as a zombie or kernel thread shows, counts as no command line.
    if (r.error || r.bytes.empty()) return std::nullopt;
    return split_cmdline(r.bytes);
}

bool process_runs(int64_t pid, const ArgvMatch& matches) {
    if (!is_process_alive(pid)) return false;
    const auto argv = read_cmdline(pid);
    return argv && matches(*argv);
}

std::vector<uint32_t> find_processes(const ArgvMatch& matches) {
    std::vector<uint32_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    const uint32_t self = static_cast<uint32_t>(::getpid());
    while (const dirent* e = ::readdir(proc)) {
        const std::string_view name(e->d_name);
        uint32_t pid = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be digits, so ".", ".." and "self" are skipped, as is our own pid.
        if (ec != std::errc() || end != name.data() + name.size() || pid == self) continue;
        const auto argv = read_cmdline(pid);
        // Liveness is checked after the match, so a process that turned zombie meanwhile is left
        // out.
        if (argv && matches(*argv) && is_process_alive(pid)) pids.push_back(pid);
    }
    ::closedir(proc);
    // readdir yields /proc in no set order; sorting makes the result ascending.
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool process_has_open(uint32_t pid, const std::filesystem::path& file) {
    struct stat target {};
    if (!guard_pid(pid) || ::stat(file.c_str(), &target) != 0) return false;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr) return false;
    bool found = false;
    while (const dirent* e = ::readdir(fds)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        // stat follows the fd link to the open file, so any path to the same inode matches.
        if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == target.st_dev &&
            st.st_ino == target.st_ino) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

namespace {

// The text of the link at `path`, nothing when it is no link or cannot be read.
std::optional<std::string> fd_link_text(const std::string& path) {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    // A length equal to the buffer may be cut short, so it counts as unreadable.
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

}  // namespace

bool process_holds_removed(uint32_t pid, const std::filesystem::path& dir, std::string_view name) {
    struct stat target {};
    if (!guard_pid(pid) || ::stat(dir.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return false;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) return false;
    // Both are read as the process's descriptors name them, so they compare whatever path led to them.
    std::optional<std::string> dir_text;
    std::vector<std::string> removed;
    while (const dirent* e = ::readdir(fds)) {
        if (e->d_name[0] == '.') continue;
        const std::string link = fd_dir + "/" + e->d_name;
        struct stat st {};
        if (::stat(link.c_str(), &st) != 0 || st.st_dev != target.st_dev) continue;
        const bool is_dir = S_ISDIR(st.st_mode) && st.st_ino == target.st_ino;
        // Only the directory itself, or regular files with no links left (removed), are kept.
        if (!is_dir && !(S_ISREG(st.st_mode) && st.st_nlink == 0)) continue;
        auto text = fd_link_text(link);
        if (!text) continue;
        if (is_dir) dir_text = std::move(*text);
        else removed.push_back(std::move(*text));
    }
    ::closedir(fds);
    if (!dir_text) return false;
    // For a link text "/h/x" and name "lock", the wanted text is "/h/x/lock (deleted)". When
    // several descriptors name the directory, the last one read sets `dir_text`.
    const std::string want = *dir_text + "/" + std::string(name) + " (deleted)";
    return std::find(removed.begin(), removed.end(), want) != removed.end();
}

}  // namespace vyk
