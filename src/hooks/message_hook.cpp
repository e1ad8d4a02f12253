#include "hooks/message_hook.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "hooks/auto_pick.h"
#include "hooks/hook_input.h"
#include "hooks/hook_output.h"
#include "hooks/primer.h"
#include "hooks/version_changelog.h"
#include "messaging/spool.h"
#include "messaging/spool_marker.h"
#include "perch/paths.h"
#include "sys/env.h"
#include "sys/fatal.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// What a prompt of the user's own session shows before its messages: the primer, once per home.
// The version prompt runs first, so that a changelog offer it stores is in this very block.
std::string user_prompt_prefix(const std::optional<std::string>& perch) {
    const AutoPickEnvSnapshot env = AutoPickEnvSnapshot::capture();
    if (env.handoff_child || env.trampoline_guard || env.echo_commune || env.skip_resume || env.team_name) return {};
    if (perch) (void)run_guarded([&] { (void)version_prompt(*perch); });
    std::string primer;
    (void)run_guarded([&] {
        if (claim_primer()) primer = build_primer_body();
    });
    return primer;
}

}  // namespace

void mark_pending_messages(const HookInput& input) {
    if (const auto id = lookup_session_perch_of_input(input)) mark_if_pending(*id, vykery_dir());
}

std::string run_message_hook(MessageHookForm form) {
    const HookInput input = read_hook_input();
    // A sub-agent's tool calls and the echo commune's own run must not take the session's messages,
    // and input that came but could not be read may be a sub-agent's: then they wait too.
    if (input.in_doubt() || input.has(InputKey::agent_type) || env_nonempty("VYK_ECHO_COMMUNE")) return {};
    const auto id = lookup_session_perch_of_input(input);
    const std::string prefix = form == MessageHookForm::user_prompt_submit ? user_prompt_prefix(id) : std::string();
    if (!id) return prefix;
    // Nothing was spooled since a hook last looked: the spool stays closed (the usual case). The
    // marker is taken before the claim locks the spool and settled after it: put back when rows
    // stay pending; a hook killed before that leaves its taken name for the next one.
    const MarkerTake marker = take_has_messages(*id);
    if (!marker.look) return prefix;
    const fs::path base = vykery_dir();
    std::error_code ec;
    if (!fs::exists(base / *id / "spool.db", ec)) {
        settle_has_messages(*id, marker, false);
        return prefix;
    }
    constexpr std::string_view gap = "\n\n";
    // The messages get the room the prefix leaves; when not even the first fits, they wait.
    const size_t room = prefix.empty() ? VYK_MESSAGES_CAP
                        : prefix.size() + gap.size() >= PROMPT_HOOK_STDOUT_CAP
                            ? 0
                            : std::min(VYK_MESSAGES_CAP, PROMPT_HOOK_STDOUT_CAP - prefix.size() - gap.size());
    VykMessagesFill fill(*id, room);
    bool rows_stay = false;  // some row is still pending after this hook
    const auto step = [&](const SpoolRow& r) {
        const BlockFit fit = fill.add({r.from_id, r.body});
        if (fit == BlockFit::whole) return ClaimStep::take;
        rows_stay = true;
        return fit == BlockFit::notice ? ClaimStep::leave : ClaimStep::stop;
    };
    bool written = false, handed_on = false;
    const auto hand_on = [&] {
        const std::string block = fill.text();
        std::string text;
        if (form == MessageHookForm::pre_tool_use) text = hook_specific_output("PreToolUse", block);
        else text = prefix.empty() ? block : prefix + std::string(gap) + block;
        written = true;
        handed_on = write_hook_stdout(text);
        return handed_on;
    };
    const auto claimed = claim_pending(*id, step, hand_on, base);
    // A row another consumer holds (a poll whose output is blocked) may come back pending when
    // that one fails or dies: the marker stays for it.
    rows_stay = rows_stay || !claimed || claimed->held_elsewhere;
    settle_has_messages(*id, marker, rows_stay || (written && !handed_on));
    return written ? std::string() : prefix;
}

}  // namespace vyk
