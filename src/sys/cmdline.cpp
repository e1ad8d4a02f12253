#include "sys/cmdline.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "sys/fd.h"
#include "sys/proc.h"

namespace vyk {

std::vector<std::string> split_cmdline(std::string_view bytes) {
    std::vector<std::string> words;
    while (!bytes.empty()) {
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
    const FileRead r = read_whole_file(path.c_str());
    if (r.error || r.bytes.empty()) return std::nullopt;
    return split_cmdline(r.bytes);
}

bool process_runs(int64_t pid, const ArgvMatch& matches) {
    if (!is_process_alive(pid)) return false;
    const auto argv = read_cmdline(pid);
    return argv && matches(*argv);
}

std::vector<uint32_t> find_processes(const ArgvMatch& matches) {
    std::vector<uint32_t> out;
    const auto self = static_cast<uint32_t>(::getpid());
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        uint32_t pid = 0;
        const auto [p, e] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (e != std::errc() || p != name.data() + name.size() || pid == self) continue;
        const auto argv = read_cmdline(pid);  // a zombie shows no command line
        if (argv && matches(*argv) && is_process_alive(pid)) out.push_back(pid);
    }
    return out;
}

}  // namespace vyk
