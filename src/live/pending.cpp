#include "live/pending.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "live/context.h"
#include "perch/id_validate.h"
#include "sys/dirs.h"
#include "sys/fd.h"
#include "sys/text.h"
#include "sys/time.h"
#include "tracked/tracked.h"

namespace vyk {

namespace {

std::string section_time(const std::filesystem::path& drop) {
    struct stat st {};
    if (::stat(drop.c_str(), &st) == 0) return format_local_rfc3339(st.st_mtime);
    return format_local_rfc3339();
}

// Appends `text` at the end of `path` (created when missing, the user's alone: it lies in the
// home); the error names the failed step.
Result<void> append_to_file(const std::filesystem::path& path, std::string_view text) {
    auto fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!fd) return fail(std::string(std::strerror(fd.error())));
    if (auto w = write_all(fd->get(), text); !w) return w;
    return fd->close();
}

}  // namespace

void print_warning_line(std::string_view message) {
    const std::string line = fmt::format("\x1b[31m\xe2\x9a\xa0 {}\x1b[0m\n", message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::filesystem::path drop_file_path(const std::filesystem::path& project_dir, std::string_view id,
                                     const PendingKind& kind) {
    return project_dir / ".claude" / fmt::format("{}-{}.md", id, kind.kind);
}

bool append_pending_sections(std::string& out, const std::filesystem::path& project_dir, std::string_view id) {
    // The id names the drop files and the context file's directory: a bad one must reach neither.
    if (!validate_id(id)) return false;
    (void)ensure_agent_worktree(id);
    return fold_pending_sections(out, project_dir, id);
}

bool fold_pending_sections(std::string& out, const std::filesystem::path& project_dir, std::string_view id) {
    const auto ctx = ctx_md_path(id);
    bool added = false;
    for (const auto& pk : PENDING_KINDS) {
        const auto drop = drop_file_path(project_dir, id, pk);
        // Left in a project anyone may write to: a link there is not ours to follow.
        auto text = read_utf8_file(drop, {.follow_links = false});
        if (!text) continue;
        std::string section = fmt::format("\n## {} (written {})\n{}", pk.title, section_time(drop), *text);
        if (!text->ends_with('\n')) section += '\n';
        (void)make_dirs(ctx.parent_path());  // a failure shows in the append
        if (auto r = append_to_file(ctx, section); !r) {
            print_warning_line(fmt::format(
                "psyche-download: failed to append pending {} for {} to {}: {} (drop file retained for retry)",
                pk.kind, id, printable(ctx.native()), r.error()));
            continue;
        }
        std::error_code ec;
        std::filesystem::remove(drop, ec);
        if (!out.empty() && !out.ends_with('\n')) out += '\n';
        out += section;
        added = true;
    }
    return added;
}

}  // namespace vyk
