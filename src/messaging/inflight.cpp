#include "messaging/inflight.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "perch/paths.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/json.h"
#include "messaging/handoff.h"

namespace vyk {
namespace fs = std::filesystem;

fs::path inflight_journal_path(std::string_view id) { return perch_dir(id) / "inflight.jsonl"; }

bool journal_deliveries() { return env_nonempty(UNDER_WRAPPER_ENV).has_value(); }

Status journal_delivery(std::string_view id, std::string_view from, std::string_view body) {
    Json line = Json::object();
    line["from"] = std::string(from);
    line["body"] = std::string(body);
    const fs::path path = inflight_journal_path(id);
    auto fd = open_fd(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!fd) return fail(fd.error());
    if (auto w = write_all(fd->get(), dump_compact(line) + "\n"); !w) return w;
    if (retry_eintr([&] { return ::fdatasync(fd->get()); }) != 0)
        return fail(fmt::format("cannot sync {}: {}", path.string(), std::strerror(errno)));
    return {};
}

std::vector<InflightEntry> read_inflight(std::string_view id) {
    std::vector<InflightEntry> out;
    const FileRead file = read_whole_file(inflight_journal_path(id).c_str());
    if (file.error) return out;
    std::string_view rest = file.bytes;
    for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
        const auto j = parse_json_strict(rest.substr(0, end));
        if (!j || !j->is_object()) continue;
        auto from = json_string(*j, "from");
        auto body = json_string(*j, "body");
        if (from && body) out.push_back({std::move(*from), std::move(*body)});
    }
    return out;
}

void clear_inflight(std::string_view id) {
    std::error_code ec;
    fs::remove(inflight_journal_path(id), ec);
}

}  // namespace vyk
