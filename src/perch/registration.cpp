#include "perch/registration.h"

#include <unistd.h>

#include <system_error>
#include <vector>

#include "perch/paths.h"
#include "perch/project_history.h"
#include "perch/session_index.h"
#include "sys/atomic_file.h"
#include "sys/dirs.h"
#include "sys/fd.h"
#include "sys/file_lock.h"
#include "sys/proc.h"

namespace vyk {
namespace fs = std::filesystem;

PerchState registration_state(bool live, bool psyche) {
    return psyche ? PerchState::Psyche : live ? PerchState::Live : PerchState::Listener;
}

namespace {

// Writes the record, and adds `history` to it, under the record's lock; a lock not had writes
// nothing.
Status write_registration(std::string_view id, const InfoJson& info, const std::vector<std::string>& history) {
    if (auto made = make_dirs(perch_dir(id)); !made) return fail("create " + made.error());
    std::error_code ec;
    const fs::path file = info_file(id);
    const auto lock = FileLock::for_file(file);
    if (!lock) return fail(lock.error());
    std::optional<std::string> old_session;
    if (fs::exists(file, ec)) {
        if (auto old = read_info_file(file)) old_session = old->session_id;
        else (void)set_aside_corrupt(file);
    }
    if (auto st = write_info_file(file, info); !st) return st;
    if (is_self_state(info.state)) rebind_session_index(id, old_session, info.session_id);
    add_project_history_held(id, history);
    return {};
}

// A soft stop takes the spool's marker away, and a hook that finds none skips the spool: a perch
// taken up again has the rows it may still hold looked for.
void relook_spool(std::string_view id) {
    std::error_code ec;
    if (fs::exists(perch_dir(id) / "spool.db", ec)) (void)touch(has_messages_file(id));
}

}  // namespace

Status register_perch(std::string_view id, std::string_view mode, PerchState state,
                      const std::optional<std::string>& session_id, std::optional<uint32_t> poll_pid) {
    std::error_code ec;
    std::optional<std::string> cwd;
    if (state == PerchState::Live) {
        const fs::path here = fs::current_path(ec);
        if (!ec) cwd = to_forward_slash(here);
    }
    const InfoJson info = InfoJson::make(std::string(id), std::string(mode), poll_pid.value_or(static_cast<uint32_t>(::getpid())),
                                         session_id ? *session_id : fallback_session_id(), state,
                                         get_parent_pid(), cwd);
    // Found before the lock is taken: it runs git.
    const std::vector<std::string> history = derive_current_repo_names();
    if (auto st = write_registration(id, info, history); !st) return st;
    relook_spool(id);
    return atomic_write_string(ready_file(id), "");
}

Status register_supervisor_perch(std::string_view id, std::string_view mode, PerchState state) {
    const InfoJson info = InfoJson::make(std::string(id), std::string(mode), static_cast<uint32_t>(::getpid()),
                                         fallback_session_id(), state, std::nullopt, std::nullopt);
    if (auto st = write_registration(id, info, {}); !st) return st;
    return atomic_write_string(ready_file(id), "");
}

Result<void, TakeOverFailure> take_over_record(std::string_view id, const std::optional<std::string>& session_id,
                                               MakeReady ready) {
    const fs::path file = info_file(id);
    std::error_code ec;
    if (!fs::exists(file, ec)) return {};
    const auto lock = FileLock::for_file(file);
    if (!lock) return fail(TakeOverFailure{.locked_out = true, .text = lock.error()});
    auto info = read_info_file(file);
    if (!info) return fail(TakeOverFailure{.text = info.error()});
    info->pid = PidValue::number(static_cast<uint32_t>(::getpid()));
    const std::string old_session = info->session_id;
    if (session_id) info->session_id = *session_id;
    if (auto st = write_info_file(file, *info); !st) return fail(TakeOverFailure{.text = st.error()});
    if (info->session_id != old_session && is_self_state(info->state))
        rebind_session_index(id, old_session, info->session_id);
    relook_spool(id);
    // After the record: a "ready" beside the pid of the poll we replaced would read as stale.
    if (ready == MakeReady::yes)
        if (auto st = atomic_write_string(ready_file(id), ""); !st)
            return fail(TakeOverFailure{.not_ready = true, .text = st.error()});
    return {};
}

}  // namespace vyk
