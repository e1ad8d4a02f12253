#pragma once
// Commune and signoff drop files that a live agent leaves in its project's ".claude" folder, and
// their forwarding to the agent's psyche as file_drop envelopes.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyk {

// The drop files "<dir>/.claude/<id>-commune.md" and "...-signoff.md" that exist, as (kind,
// canonical forward-slash path), "commune" first.
std::vector<std::pair<std::string, std::string>> scan_drop_files(const std::filesystem::path& dir, std::string_view id);

// Forwards the drop files of agent `id` in `dir` to "<id>-psyche": each once per (path,
// modification time), and with `retry` again at most once a minute (`retry_after`) while it stays, which is how a
// drop the psyche could not consume is retried. Without `retry` (a directory the psyche does not
// read drops from) a file is announced again only once it changes.
class DropForwarder {
public:
    DropForwarder(std::string id, std::filesystem::path dir, bool retry = true,
                  std::chrono::milliseconds retry_after = std::chrono::seconds(60))
        : id_(std::move(id)), dir_(std::move(dir)), retry_(retry), retry_after_(retry_after) {}
    void pass();

private:
    struct Sent {
        std::filesystem::file_time_type mtime{};
        std::chrono::steady_clock::time_point at{};
    };
    std::string id_;
    std::filesystem::path dir_;
    bool retry_ = true;
    std::chrono::milliseconds retry_after_;
    std::map<std::string, Sent> sent_;
};

}  // namespace vyk
