#include "messaging/inflight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "perch/paths.h"
#include "sys/atomic_file.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/json.h"
#include "messaging/handoff.h"
#include "sys/text.h"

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
        return fail(fmt::format("cannot write {}: {}", printable(path.native()), w.error()));
    }
    if (retry_eintr([&] { return ::fdatasync(fd->get()); }) != 0) {
        const int err = errno;
        take_back();
        return fail(fmt::format("cannot sync {}: {}", printable(path.native()), std::strerror(err)));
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

// The bytes of `fd` from offset `from` up to `to` or its end, hashed on from `hash`.
struct HashedBytes {
    uint64_t hash = 0;
    uint64_t end = 0;  // the offset after the last byte read
};
std::optional<HashedBytes> hash_journal_bytes(int fd, uint64_t from, uint64_t to, uint64_t hash) {
    char buf[65536];
    uint64_t at = from;
    while (at < to) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, to - at));
        const ssize_t n = retry_eintr([&] { return ::pread(fd, buf, want, static_cast<off_t>(at)); });
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        hash = fnv1a64(std::string_view(buf, static_cast<size_t>(n)), hash);
        at += static_cast<uint64_t>(n);
    }
    return HashedBytes{hash, at};
}

// Whether `mark` names the file `st` is of, which still holds at least the bytes it settled.
bool mark_names_file(const JournalMark& mark, const struct stat& st) {
    return mark.dev == static_cast<uint64_t>(st.st_dev) && mark.ino == static_cast<uint64_t>(st.st_ino) &&
           static_cast<uint64_t>(st.st_size) >= mark.settled;
}

}  // namespace

InflightRead read_inflight(std::string_view id, size_t longest_line, const JournalMark* settled) {
    InflightRead out;
    auto fd = open_regular(inflight_journal_path(id), O_RDONLY | O_NOFOLLOW);
    if (!fd) {
        if (fd.error() != ENOENT) out.error = fd.error();
        return out;
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
        out.error = errno;
        return out;
    }
    // What the mark settled is passed over only while those bytes are still the ones it hashed:
    // a journal that took a removed one's inode is read whole (a duplicate at worst, never a loss).
    uint64_t hash = kFnv1a64Basis;
    if (settled && mark_names_file(*settled, st)) {
        const auto prefix = hash_journal_bytes(fd->get(), 0, settled->settled, kFnv1a64Basis);
        if (!prefix) {
            out.error = errno;
            return out;
        }
        if (prefix->end == settled->settled && prefix->hash == settled->hash) {
            out.passed_over = settled->settled;
            hash = prefix->hash;
        }
    }
    if (::lseek(fd->get(), static_cast<off_t>(out.passed_over), SEEK_SET) < 0) {
        out.error = errno;
        return out;
    }
    // Read in blocks, not whole: one line may be as long as the longest escaped frame, the file
    // as long as the lines it holds; memory keeps the entries and the line being read.
    std::string line;
    size_t skipped = 0;  // bytes of a line past the longest a delivery makes, so far
    uint64_t read_to = out.passed_over;  // the offset after the last byte read
    char buf[65536];
    for (;;) {
        const ssize_t n = retry_eintr([&] { return ::read(fd->get(), buf, sizeof buf); });
        if (n < 0) {
            out.error = errno;
            return out;
        }
        if (n == 0) break;
        std::string_view rest(buf, static_cast<size_t>(n));
        hash = fnv1a64(rest, hash);
        read_to += static_cast<uint64_t>(n);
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
    out.mark = JournalMark{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), read_to, hash};
    return out;
}

Status clear_inflight(std::string_view id) {
    std::error_code ec;
    fs::remove(inflight_journal_path(id), ec);
    if (ec) return fail(ec.message());
    return {};
}

std::optional<JournalMark> mark_whole_journal(std::string_view id, const std::optional<JournalMark>& known) {
    auto fd = open_regular(inflight_journal_path(id), O_RDONLY | O_NOFOLLOW);
    struct stat st {};
    if (!fd || ::fstat(fd->get(), &st) != 0) return std::nullopt;
    const bool goes_on = known && mark_names_file(*known, st);
    const auto hashed = hash_journal_bytes(fd->get(), goes_on ? known->settled : 0, UINT64_MAX,
                                   goes_on ? known->hash : kFnv1a64Basis);
    if (!hashed) return std::nullopt;
    return JournalMark{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), hashed->end, hashed->hash};
}

fs::path journal_mark_path(std::string_view id) {
    return vykery_dir() / (".inflight-" + std::string(id) + ".settled");
}

Result<std::optional<JournalMark>> read_journal_mark(std::string_view id) {
    const fs::path path = journal_mark_path(id);
    constexpr ReadRules kMarkRead{.limit = 4096};
    const FileRead file = read_whole_file(path.c_str(), kMarkRead);
    if (file.error == ENOENT) return std::optional<JournalMark>{};
    if (file.error) return fail(fmt::format("{}: {}", printable(path.native()), read_error_text(file, kMarkRead)));
    const auto j = parse_json_strict(file.bytes);
    if (j && j->is_object()) {
        const auto dev = json_uint(*j, "dev");
        const auto ino = json_uint(*j, "ino");
        const auto settled = json_uint(*j, "settled");
        const auto hash = json_string(*j, "fnv1a64");
        uint64_t h = 0;
        if (dev && ino && settled && hash && hash->size() == 16) {
            const auto [end, ec] = std::from_chars(hash->data(), hash->data() + hash->size(), h, 16);
            if (ec == std::errc() && end == hash->data() + hash->size())
                return std::optional<JournalMark>{JournalMark{*dev, *ino, *settled, h}};
        }
    }
    return fail(fmt::format("{}: not a settled mark", printable(path.native())));
}

Status write_journal_mark(std::string_view id, const JournalMark& mark) {
    Json j = Json::object();
    j["dev"] = mark.dev;
    j["ino"] = mark.ino;
    j["settled"] = mark.settled;
    j["fnv1a64"] = fmt::format("{:016x}", mark.hash);
    return atomic_write_string(journal_mark_path(id), dump_compact(j) + "\n");
}

Status remove_journal_mark(std::string_view id) {
    std::error_code ec;
    fs::remove(journal_mark_path(id), ec);
    if (ec) return fail(fmt::format("{}: {}", printable(journal_mark_path(id).native()), ec.message()));
    return {};
}

std::optional<JournalStamp> journal_stamp(std::string_view id) {
    return file_stamp(inflight_journal_path(id), FollowLink::no);
}

}  // namespace vyk
