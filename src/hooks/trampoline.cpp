#include "hooks/trampoline.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "hooks/env_file.h"
#include "sys/atomic_file.h"
#include "sys/proc.h"
#include "sys/utf8.h"

namespace vyk::plugin_session_start {
namespace {

namespace fs = std::filesystem;

// The lines of `text` split at "\n", a "\r" before it dropped; a final "\n" opens no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// `text` with every `VYK` and `LIVE` line naming `exe`, each line ended by "\n"; nothing when
// `exe` cannot be written as a line.
std::optional<std::string> retarget_env_text(std::string_view text, const std::string& exe) {
    auto vyk = env_file_line("VYK", exe);
    std::string live_value = exe;
    live_value += " live";
    auto live = env_file_line("LIVE", live_value);
    if (!vyk || !live) return std::nullopt;
    vyk->pop_back();
    live->pop_back();
    std::string out;
    for (std::string_view line : split_lines(text)) {
        if (starts_with(line, "export VYK=")) out += *vyk;
        else if (starts_with(line, "export LIVE=")) out += *live;
        else out += line;
        out += '\n';
    }
    return out;
}

bool exists_entry(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

std::optional<VersionTriple> parse_version(std::string_view name) { return parse_semver_tuple(name); }

void version_trampoline() {
    const std::string exe = current_exe().native();
    const size_t last = exe.rfind('/');
    if (last == std::string::npos || last == 0) return;
    const size_t second = exe.rfind('/', last - 1);
    if (second == std::string::npos) return;
    const std::string cache = exe.substr(0, second);
    const std::string current_name = exe.substr(second + 1, last - second - 1);
    const std::string file_name = exe.substr(last + 1);
    const auto current = parse_version(current_name);
    if (!current) return;

    std::error_code ec;
    fs::directory_iterator it(cache.empty() ? fs::path("/") : fs::path(cache), ec);
    if (ec) return;
    VersionTriple best = *current;
    std::optional<std::string> chosen;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = to_valid_utf8(it->path().filename().native());
        const auto version = parse_version(name);
        if (!version) continue;
        // The host marks a version it has given up; its files may be half gone.
        if (exists_entry(it->path() / ".orphaned_at")) continue;
        std::error_code fec;
        if (*version > best && fs::is_regular_file(it->path() / file_name, fec)) {
            best = *version;
            chosen = name;
        }
    }
    if (!chosen) return;

    const fs::path from = fs::path(cache) / *chosen;
    const fs::path here = fs::path(cache) / current_name;
    const std::string new_exe = (from / file_name).native();
    if (const auto text = read_env_file())
        if (const auto retargeted = retarget_env_text(*text, new_exe)) replace_env_file(*retargeted);
    std::fprintf(stderr, "[vyk] version trampoline: upgrading from %s to %s\n", current_name.c_str(), chosen->c_str());

    // Old sessions go on running hooks from this directory: give it the newer executable and the
    // newer hook registration. A copy through a sibling and a rename: the running executable
    // cannot be written over, and a cut copy would break every later hook.
    std::error_code fec;
    if (fs::is_regular_file(from / file_name, fec))
        if (auto s = atomic_copy_file(from / file_name, here / file_name); !s)
            std::fprintf(stderr, "[vyk] version trampoline: backfill binary failed: %s\n", s.error().c_str());
    const fs::path hooks = from / "hooks" / "hooks.json";
    if (fs::exists(hooks, fec)) {
        fs::create_directories(here / "hooks", fec);
        if (auto s = atomic_copy_file(hooks, here / "hooks" / "hooks.json"); !s)
            std::fprintf(stderr, "[vyk] version trampoline: backfill hooks.json failed: %s\n", s.error().c_str());
    }
}

}  // namespace vyk::plugin_session_start
