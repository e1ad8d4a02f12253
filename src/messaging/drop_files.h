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
// modification time), and again at most once a minute while it stays, which is how a drop the
// psyche could not consume is retried.
class DropForwarder {
public:
    DropForwarder(std::string id, std::filesystem::path dir) : id_(std::move(id)), dir_(std::move(dir)) {}
    void pass();

private:
    struct Sent {
        std::filesystem::file_time_type mtime{};
        std::chrono::steady_clock::time_point at{};
    };
    std::string id_;
    std::filesystem::path dir_;
    std::map<std::string, Sent> sent_;
};

}  // namespace vyk
