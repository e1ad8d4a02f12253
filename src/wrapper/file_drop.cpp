/*
 * Reads and consumes the files Self drops in its project's ".claude" folder. A "<self>-commune.md"
 * drop resumes the session with a commune envelope; a "<self>-signoff.md" drop starts the final
 * session with a signoff envelope. `process_file_drop` first filters by file name, and
 * `read_drop_file` checks the path's shape and place before it opens anything. A failed read is
 * told to Self once per version of the file, a taken drop is deleted, and a signoff tells the
 * caller to leave its loop.
 */
#include "wrapper/file_drop.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "live/commune.h"
#include "live/signoff.h"
#include "messaging/deliver.h"
#include "perch/paths.h"
#include "perch/record.h"
#include "sys/fatal.h"
#include "sys/fd.h"
#include "sys/time.h"
#include "sys/utf8.h"
#include "wrapper/wrapper.h"

namespace vyk {
namespace fs = std::filesystem;

std::string compose_commune_payload(std::string_view timestamp, const Stamp& stamp, std::string_view body) {
    return commune_envelope(timestamp, stamp, body);
}

namespace {

// Absolute, and every component a plain name.
bool is_plain_absolute(std::string_view path) {
    // Walks the path component by component. "/" alone, "/a//b" and "/a/b/" all fail on an empty
    // part.
    if (!path.starts_with('/')) return false;
    size_t start = 1;
    for (;;) {
        const size_t end = path.find('/', start);
        // When no further slash exists, the npos length takes the rest of the path.
        const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace

Result<std::string> read_drop_file(std::string_view path_text, const std::optional<std::string>& self_cwd) {
    // Any local process can send the psyche a drop: only the file Self's side would announce is read.
    if (path_text.find('\0') != std::string_view::npos || !is_plain_absolute(path_text))
        return fail("not an absolute path of plain names");
    const fs::path path(path_text);
    const fs::path folder = path.parent_path();
    // The drop must sit directly in a folder named ".claude".
    if (folder.filename() != ".claude") return fail("not in a .claude folder");
    std::error_code ec;
    const fs::path real_folder = fs::canonical(folder, ec);
    if (ec) return fail(ec.message());
    // `is_plain_absolute` already rules out "." and "..", so the canonical form can only differ
    // when some component is a symbolic link.
    if (real_folder != folder) return fail("the folder is reached through a symbolic link");
    // Without Self's project there is nothing to tell Self's drop from one anywhere else.
    if (!self_cwd || self_cwd->empty()) return fail("Self's record names no project directory");
    fs::path project = fs::canonical(*self_cwd, ec);
    // When the project cannot be resolved, for example because it is gone, its lexical form is
    // compared instead.
    if (ec) project = fs::path(*self_cwd).lexically_normal();
    // Only "<project>/.claude/<name>" passes; a ".claude" folder anywhere else is refused.
    if (folder.parent_path() != project) return fail("not in Self's project " + project.string());
    // Never through a link, and a FIFO in the drop's place cannot hold the wrapper at the open.
    auto fd = open_regular(path, O_RDONLY | O_NOFOLLOW);
    // EINVAL from `open_regular` is reported as "not a regular file"; any other errno is reported
    // by its strerror text.
    if (!fd) return fail(fd.error() == EINVAL ? std::string("not a regular file") : std::string(std::strerror(fd.error())));
    auto text = read_all(fd->get());
    if (!text) return fail(text.error());
    if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
    return std::move(*text);
}

// ---- WrapperState: file drops -------------------------------------------------------------------

void WrapperState::tell_self_drop_not_read(std::string_view kind, std::string_view path, std::string_view why) {
    struct stat st {};
    // Gone (a second announcement after the delete): nothing to tell.
    if (::lstat(std::string(path).c_str(), &st) != 0) return;
    // The file's version is its modification time in nanoseconds, its inode and its size. `lstat`
    // describes the link itself, never its target.
    const std::tuple<int64_t, uint64_t, int64_t> seen{int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                                                      uint64_t{st.st_ino}, int64_t{st.st_size}};
    const auto [it, fresh] = drops_told.try_emplace(std::string(path), seen);
    // The same version of the same path is told only once. A change in mtime, inode or size (a
    // rewrite or a replacement) tells Self again.
    if (!fresh && it->second == seen) return;
    it->second = seen;
    log(fmt::format("[FILE-DROP] told {} that {} is not read", self_id, path));
    const std::string text =
        fmt::format("FILE-DROP: your {} drop {} is not read: {}. The file stays as it is and is not read "
                    "until it changes.",
                    kind, path, why);
    run_guarded([&] { deliver_body(self_id, psyche_id, text); });
}

FileDropOutcome WrapperState::process_file_drop(std::string_view kind, std::string_view path) {
    // For Self "ava" and kind "commune", only "ava-commune.md" is read. Files with any other name
    // are logged and left without telling anyone.
    const std::string own_name = fmt::format("{}-{}.md", self_id, kind);
    if (fs::path(path).filename() != own_name) {
        log(fmt::format("[FILE-DROP] not a drop of {} kind={} path={}; left alone", self_id, kind, path));
        return FileDropOutcome::Continue;
    }
    const auto info = read_info_file(info_file(self_id));
    // Without an info record the project is unknown, so the read fails with the "names no project
    // directory" reason.
    const auto text = read_drop_file(path, info ? info->cwd : std::nullopt);
    if (!text) {
        log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, path, text.error()));
        tell_self_drop_not_read(kind, path, text.error());
        return FileDropOutcome::Continue;
    }
    const std::string timestamp = format_timestamp();
    const Stamp here = stamp();
    bool taken = false;
    int exit_code = 0;
    if (kind == "commune") {
        // A resume that is not taken leaves the drop in place, so a later consume retries it.
        const ResumeResult r = resume_session_with_exit(compose_commune_payload(timestamp, here, *text));
        taken = r.taken;
        exit_code = r.exit_code;
    } else if (kind == "signoff") {
        const std::string envelope = compose_init_signoff_payload(timestamp, here, *text);
        // A final session not taken keeps the envelope in undelivered.jsonl itself; one that could
        // not start is kept here, so the drop's text survives the delete below either way.
        if (!final_session(envelope)) {
            record_undelivered(envelope, -1);
            log(fmt::format("final session could not start; signoff ({} bytes) kept in undelivered.jsonl",
                            envelope.size()));
        }
        // A signoff always counts as taken, since its text is kept either by the final session or
        // by `record_undelivered`.
        taken = true;
    } else {
        // Any kind besides "commune" and "signoff" is kept unread and never deleted.
        log(fmt::format("[FILE-DROP] unexpected kind={} path={}; retaining", kind, path));
        return FileDropOutcome::Continue;
    }
    if (taken) {
        std::error_code ec;
        // A file that is already gone makes `remove` return false without an error; that still
        // counts as consumed.
        if (fs::remove(fs::path(path), ec) || !ec)
            log(fmt::format("[FILE-DROP] consumed kind={} path={} (deleted)", kind, path));
        else
            log(fmt::format("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind, path, ec.message()));
    } else {
        log(fmt::format("[FILE-DROP] retained kind={} path={} exit={} (will retry on next consume)", kind, path,
                        exit_code));
    }
    // A signoff always ends the caller's loop, whatever became of its delete. A commune drop,
    // taken or not, lets the loop go on.
    return kind == "signoff" ? FileDropOutcome::BreakLoop : FileDropOutcome::Continue;
}

}  // namespace vyk
