#include "hooks/plugin_session_start.h"

#include "hooks/auto_pick.h"
#include "hooks/env_file.h"
#include "hooks/hook_input.h"
#include "hooks/hook_output.h"
#include "hooks/message_hook.h"
#include "hooks/reorientation.h"
#include "hooks/resume.h"
#include "hooks/settings_sync.h"
#include "hooks/trampoline.h"
#include "live/pick_spec.h"
#include "perch/paths.h"
#include "perch/record.h"
#include "sys/fatal.h"
#include "sys/json.h"
#include "sys/proc.h"

namespace vyk::plugin_session_start {
namespace {

// The input's `session_id` when the session-id step can read it and it is not empty.
std::optional<std::string> input_session_id(const HookInput& input) {
    auto session = input.session_id();
    if (!session || session->empty()) return std::nullopt;
    return session;
}

// The session id that `host_perch` recorded before this start changes it.
std::optional<std::string> prior_session_of(const std::optional<std::string>& host_perch) {
    if (!host_perch) return std::nullopt;
    auto info = read_info_file(info_file(*host_perch));
    if (!info || info->session_id.empty()) return std::nullopt;
    return info->session_id;
}

// `find_perch_by_session` and the rewrite, given the perch of this host process.
void refresh_with(const std::string& session, const std::optional<std::string>& host_perch) {
    auto id = lookup_perch_by_session(session);
    if (!id) id = host_perch;
    if (id) patch_session_id(*id, session);
}

}  // namespace

void write_env_vars() {
    const std::string exe = current_exe().native();
    if (exe.empty()) return;
    const auto vyk = env_file_line("VYK", exe);
    const auto live = env_file_line("LIVE", exe + " live");
    if (vyk && live) append_to_env_file(*vyk + *live);
}

void write_session_id(const HookInput& input) {
    const auto session = input_session_id(input);
    if (!session) return;
    if (const auto line = env_file_line("VYK_SESSION_ID", *session)) append_to_env_file(*line);
}

std::optional<std::string> snapshot_prior_session_id(const HookInput& input) {
    if (!input_session_id(input)) return std::nullopt;
    // By host process only: the session lookup's fallback may rewrite the very field read here.
    return prior_session_of(find_perch_by_parent_pid());
}

void refresh_info_json_session_id(const HookInput& input) {
    const auto session = input_session_id(input);
    if (!session) return;
    if (const auto id = find_perch_by_session(*session)) patch_session_id(*id, *session);
}

std::string run() {
    // Each step is guarded on its own: no step's failure, a fatal stop included, stops a later one.
    (void)run_guarded(write_env_vars);
    // Read and scanned once: every step below takes what it needs from this.
    const HookInput input = read_hook_input();
    (void)run_guarded([&] { write_session_id(input); });
    // This host's perch, looked up once for the snapshot, the refresh and the auto-pick: nothing
    // in between changes which perch that is, and each lookup reads every perch record.
    std::optional<std::string> host_perch;
    const bool host_known = run_guarded([&] { host_perch = find_perch_by_parent_pid(); });
    const auto session = input_session_id(input);
    std::optional<std::string> prior;
    if (session) (void)run_guarded([&] { prior = prior_session_of(host_perch); });
    if (session) (void)run_guarded([&] { refresh_with(*session, host_perch); });
    // Once per session, so its cost does not matter: rows left without a marker are shown.
    (void)run_guarded([&] { mark_pending_messages(input); });
    // After the lines of the first step, which the trampoline may point at a newer version, and
    // before the settings mirror what it left.
    (void)run_guarded(version_trampoline);
    (void)run_guarded(sync_settings_json);

    std::string reorientation;
    bool reoriented = false;
    (void)run_guarded([&] { reoriented = inject_reorientation_if_needed(input, prior, reorientation); });
    if (reoriented) return reorientation;

    std::optional<std::string> spec;
    // A lookup that failed says nothing about this host's perch: no picker then.
    if (host_known) (void)run_guarded([&] {
        const AutoPickEnvSnapshot env = AutoPickEnvSnapshot::capture();
        const AutoPickSourceInput src = parse_auto_pick_source_input(input);
        const bool has_perch = host_perch.has_value();
        if (should_emit_auto_pick(env, src, has_perch)) spec = dump_compact(pick_spec::build_spec(std::nullopt));
    });

    std::string blocks;
    (void)run_guarded([&] { blocks = resume::run_with_input(input); });
    if (spec) return emit_auto_pick(*spec, blocks);
    return blocks;
}

}  // namespace vyk::plugin_session_start
