#pragma once
// The argument vector a process runs with, as /proc/<pid>/cmdline shows it: how a pid taken from
// a file is told to be the program we recorded before it is signalled (a pid is reused).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyk {

// The NUL-terminated words of a cmdline text; a last word without its NUL counts too.
std::vector<std::string> split_cmdline(std::string_view bytes);

// The argument vector of `pid`; nothing when the pid fails the guard, the process is gone or it
// shows no command line (a zombie, a kernel thread).
std::optional<std::vector<std::string>> read_cmdline(int64_t pid);

using ArgvMatch = std::function<bool(const std::vector<std::string>&)>;

// True when `pid` names a live process (no zombie) whose argument vector satisfies `matches`.
bool process_runs(int64_t pid, const ArgvMatch& matches);

// The pids, in ascending order, of the live processes (ours excluded) whose argument vector
// satisfies `matches`; zombies and processes without a command line are passed over.
std::vector<uint32_t> find_processes(const ArgvMatch& matches);

// Whether `pid` has the existing file `file` open (one of its descriptors names the same inode):
// tells which of several homes a process of ours works in.
bool process_has_open(uint32_t pid, const std::filesystem::path& file);
// Whether `pid` has the directory `dir` open (the same inode) and also a file named `name` that
// was removed from it, which /proc shows as "<dir>/<name> (deleted)": a removed file still tells
// which home a process works in, and a directory at the same path of another home or time never
// counts.
bool process_holds_removed(uint32_t pid, const std::filesystem::path& dir, std::string_view name);

}  // namespace vyk
