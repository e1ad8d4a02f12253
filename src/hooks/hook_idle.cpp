#include "hooks/hook_idle.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "hooks/hook_input.h"
#include "hooks/hook_output.h"
#include "perch/id_validate.h"
#include "perch/paths.h"
#include "perch/record.h"
#include "sys/env.h"
#include "sys/fd.h"

namespace vyk {

void write_more_done_sentinel(std::string_view self_id) {
    // The echo commune's own host run must not start the next commune.
    if (env_nonempty("VYK_ECHO_COMMUNE")) return;
    if (!validate_id(self_id)) return;  // ids reach us from records: none may leave the vykery
    const auto info = read_info_file(info_file(self_id));
    if (!info || info->state != PerchState::Live || info->session_id.empty()) return;
    const std::string psyche = std::string(self_id) + "-psyche";
    std::error_code ec;
    if (!std::filesystem::exists(ready_file(psyche), ec)) return;
    // Created only when missing: where the file system keeps no birth time the age is read from
    // the modification time, which a rewrite would move, pushing the commune back on every idle.
    (void)open_fd(perch_dir(psyche) / ".more-done", O_WRONLY | O_CREAT | O_EXCL);
}

std::string run_idle_hook() {
    const HookInput input = read_hook_input();
    if (env_nonempty("VYK_ECHO_COMMUNE")) return {};
    if (const auto id = lookup_session_perch_of_input(input)) write_more_done_sentinel(*id);
    return {};
}

}  // namespace vyk
