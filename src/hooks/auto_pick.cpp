/*
 * Decides whether a SessionStart hook offers the agent picker and builds the line that does it.
 * capture reads the environment variables, and parse_auto_pick_source_input reads the hook's
 * source and agent type. should_emit_auto_pick combines both with the caller's perch answer, and
 * emit_auto_pick wraps the spec for hook_specific_output.
 */
#include "hooks/auto_pick.h"

#include "hooks/hook_input.h"
#include "sys/env.h"

namespace vyk {

AutoPickEnvSnapshot AutoPickEnvSnapshot::capture() {
    AutoPickEnvSnapshot s;
    s.handoff_child = env_present("VYK_HANDOFF_CHILD");
    s.trampoline_guard = env_present("QEL_TRAMPOLINE_GUARD");
    s.echo_commune = env_present("VYK_ECHO_COMMUNE");
    s.skip_resume = env_present("VYK_SKIP_RESUME");
    s.team_name = env_present("CLAUDE_CODE_TEAM_NAME");
    return s;
}

AutoPickSourceInput parse_auto_pick_source_input(const HookInput& input) {
    auto f = input.step({InputKey::source, InputKey::agent_type});
    return {std::move(f[0]), std::move(f[1])};
}

bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src,
                           bool parent_pid_has_active_perch) {
    // An absent source compares unequal to "startup", so a missing field also declines.
    if (src.source != "startup") return false;
    if (src.agent_type) return false;
    if (env.handoff_child || env.trampoline_guard) return false;
    if (env.echo_commune) return false;
    if (env.skip_resume || env.team_name) return false;
    return !parent_pid_has_active_perch;
}

std::string emit_auto_pick(std::string_view pick_spec_json, std::string_view more) {
    std::string context = "<qel-live-auto-pick>\n";
    context += pick_spec_json;
    context += "\n</qel-live-auto-pick>";
    // An empty `more` adds nothing, not even a newline, after the closing tag.
    if (!more.empty()) {
        context += "\n";
        context += more;
    }
    return hook_specific_output("SessionStart", context);
}

}  // namespace vyk
