/*
 * Finds an agent's commune and signoff drop files and forwards each one to "<id>-psyche" as a
 * file_drop envelope. `DropForwarder::pass` scans on every call and rebuilds its per-path memory
 * of what it sent and when from that scan alone, so the memory always matches the files present at
 * the last pass.
 */
#include "messaging/drop_files.h"

#include <cstdio>

#include <fmt/format.h>

#include "messaging/deliver.h"
#include "messaging/event.h"
#include "perch/paths.h"
#include "sys/trace.h"

namespace vyk {
namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> scan_drop_files(const fs::path& dir, std::string_view id) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* kind : {"commune", "signoff"}) {
        const fs::path p = dir / ".claude" / fmt::format("{}-{}.md", id, kind);
        std::error_code ec;
        // `symlink_status` makes a dangling symlink count as present; if `canonical` then fails,
        // the unresolved path is reported instead.
        if (!fs::exists(fs::symlink_status(p, ec))) continue;
        fs::path resolved = fs::canonical(p, ec);
        if (ec) resolved = p;
        out.emplace_back(kind, to_forward_slash(resolved));
    }
    return out;
}

void DropForwarder::pass() {
    const auto now = std::chrono::steady_clock::now();
    std::map<std::string, Sent> seen;
    for (const auto& [kind, path] : scan_drop_files(dir_, id_)) {
        std::error_code ec;
        const auto mtime = fs::last_write_time(path, ec);
        auto it = sent_.find(path);
        Sent s = it == sent_.end() ? Sent{} : it->second;
        // A path is sent when first seen, when its modification time changed, or, with retry on,
        // once `retry_after_` has passed since its last send. `at` moves only on a send, so a file
        // that stays is sent again about every 60 s by default.
        if (it == sent_.end() || s.mtime != mtime || (retry_ && now - s.at >= retry_after_)) {
            if (trace_enabled()) std::fprintf(stderr, "[POLL] forwarding %s drop %s\n", kind.c_str(), path.c_str());
            deliver_body(id_ + "-psyche", id_, compose_file_drop_event(kind, path, id_));
            s = {mtime, now};
        }
        seen[path] = s;
    }
    sent_ = std::move(seen);  // a file that went away is forgotten
}

}  // namespace vyk
