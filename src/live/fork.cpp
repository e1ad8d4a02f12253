#include "live/fork.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "perch/id_validate.h"
#include "perch/paths.h"
#include "sys/text.h"
#include "tracked/commit.h"
#include "tracked/tracked.h"
#include "sys/dirs.h"

namespace vyk {
namespace fs = std::filesystem;

Status fork_files_only(std::string_view src, std::string_view new_id) {
    // Both name a Self: a companion id ("-psyche", "-spine", "-touch") holds no context of its own.
    if (auto v = validate_self_id(src); !v) return fail(fmt::format("INVALID_SRC:{} ({})", printable(src), v.error().display()));
    // The new agent is started at once: its id must name a Self, not a psyche or a supervisor.
    if (auto v = validate_self_id(new_id); !v)
        return fail(fmt::format("INVALID_NEW_ID:{} ({})", printable(new_id), v.error().display()));
    if (src == new_id) return fail(fmt::format("INVALID_FORK:{} src and new_id must differ", src));
    std::error_code ec;
    if (fs::exists(info_file(new_id), ec))
        return fail(fmt::format("COLLISION:{} already has a perch (use a different new_id)", new_id));

    // A worktree that cannot be made shows in the copy below.
    (void)ensure_agent_worktree(src);
    (void)ensure_agent_worktree(new_id);
    const fs::path from_dir = agent_worktree_path(src);
    const fs::path to_dir = agent_worktree_path(new_id);
    const fs::path context_from = from_dir / "live_context.md";
    const fs::path context_to = to_dir / "live_context.md";
    if (!fs::exists(context_from, ec))
        return fail(fmt::format("NO_CONTEXT:{} (no agents/{}/live_context.md — nothing to fork)", src, src));
    (void)make_dirs(to_dir);  // a failure shows in the copy
    if (fs::copy_file(context_from, context_to, fs::copy_options::overwrite_existing, ec); ec)
        return fail(fmt::format("COPY_FAILED:{} -> {} ({})", printable(context_from.native()), printable(context_to.native()), ec.message()));

    std::vector<std::string> files{"live_context.md"};
    const fs::path memformat_from = from_dir / "memformat.xml";
    if (fs::exists(memformat_from, ec)) {
        if (fs::copy_file(memformat_from, to_dir / "memformat.xml", fs::copy_options::overwrite_existing, ec); ec)
            std::fprintf(stderr, "[fork] memformat copy failed (non-fatal): %s\n", ec.message().c_str());
        else
            files.emplace_back("memformat.xml");
    }
    const std::string subject =
        compose_commit_subject("context-save", new_id, files.size() > 1 ? "memformat" : "live_context", "fork");
    if (auto r = commit_agent_payload(new_id, files, subject); !r)
        std::fprintf(stderr, "[fork] tracked commit failed for %.*s (payload still on disk): %s\n",
                     static_cast<int>(new_id.size()), new_id.data(), r.error().text().c_str());
    return {};
}

}  // namespace vyk
