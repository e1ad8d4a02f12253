#include "sys/cmdline.h"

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

}  // namespace vyk
