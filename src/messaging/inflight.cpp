#include "messaging/inflight.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    struct stat before {};
    const bool sized = ::fstat(fd->get(), &before) == 0;
    // Only one poll journals for a perch at a time: what it appended is what lies past `before`.
    const auto take_back = [&] {
        if (sized) (void)::ftruncate(fd->get(), before.st_size);
    };
    if (auto w = write_all(fd->get(), dump_compact(line) + "\n"); !w) {
        take_back();
        return fail(fmt::format("cannot write {}: {}", path.string(), w.error()));
    }
    if (retry_eintr([&] { return ::fdatasync(fd->get()); }) != 0) {
        const int err = errno;
        take_back();
        return fail(fmt::format("cannot sync {}: {}", path.string(), std::strerror(err)));
    }
    return {};
}

namespace {

void take_line(std::string_view line, InflightRead& out) {
    if (line.empty()) return;  // holds nothing to keep
    const auto j = parse_json_strict(line);
    if (j && j->is_object()) {
        auto from = json_string(*j, "from");
        auto body = json_string(*j, "body");
        if (from && body) {
            out.entries.push_back({std::move(*from), std::move(*body)});
            return;
        }
    }
    out.unreadable.emplace_back(line);
}

}  // namespace

InflightRead read_inflight(std::string_view id, size_t longest_line) {
    InflightRead out;
    auto fd = open_regular(inflight_journal_path(id), O_RDONLY | O_NOFOLLOW);
    if (!fd) {
        if (fd.error() != ENOENT) out.error = fd.error();
        return out;
    }
    // Read in blocks, not whole: one line may be as long as the longest escaped frame, the file
    // as long as the lines it holds; memory keeps the entries and the line being read.
    std::string line;
    size_t skipped = 0;  // bytes of a line past the longest a delivery makes, so far
    char buf[65536];
    for (;;) {
        const ssize_t n = retry_eintr([&] { return ::read(fd->get(), buf, sizeof buf); });
        if (n < 0) {
            out.error = errno;
            return out;
        }
        if (n == 0) break;
        std::string_view rest(buf, static_cast<size_t>(n));
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            const std::string_view piece = rest.substr(0, end);
            if (skipped == 0 && line.size() + piece.size() <= longest_line) {
                line.append(piece);
            } else {
                skipped += line.size() + piece.size();
                line.clear();
            }
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
            if (skipped != 0) out.oversized.push_back(skipped);
            else take_line(line, out);
            line.clear();
            skipped = 0;
        }
    }
    // A poll killed in its write leaves its last line torn: it printed nothing, but the line is
    // kept all the same.
    if (skipped != 0) out.oversized.push_back(skipped);
    else if (!line.empty()) out.unreadable.push_back(std::move(line));
    return out;
}

Status clear_inflight(std::string_view id) {
    std::error_code ec;
    fs::remove(inflight_journal_path(id), ec);
    if (ec) return fail(ec.message());
    return {};
}

std::optional<JournalStamp> journal_stamp(std::string_view id) {
    struct stat st {};
    if (::lstat(inflight_journal_path(id).c_str(), &st) != 0) return std::nullopt;
    return JournalStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<int64_t>(st.st_size),
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace vyk
