#pragma once
// The SessionStart auto-pick: on a fresh start by the user, one hook output line that carries the
// agent-picker spec, so the model can offer the user a live agent.

#include <optional>
#include <string>
#include <string_view>

namespace vyk {

struct HookInput;

// Which of the variables that mark a session as not the user's own are present (any value, empty
// included; not valid UTF-8 counts as absent).
struct AutoPickEnvSnapshot {
    bool handoff_child = false;     // VYK_HANDOFF_CHILD
    bool trampoline_guard = false;  // QEL_TRAMPOLINE_GUARD
    bool echo_commune = false;      // VYK_ECHO_COMMUNE
    bool skip_resume = false;       // VYK_SKIP_RESUME
    bool team_name = false;         // CLAUDE_CODE_TEAM_NAME

    // The only place the five variables are read for the auto-pick.
    static AutoPickEnvSnapshot capture();
};

// The keys the auto-pick reads from the hook input.
struct AutoPickSourceInput {
    std::optional<std::string> source;
    std::optional<std::string> agent_type;
};
// Both absent for an empty or unreadable input; never fails.
AutoPickSourceInput parse_auto_pick_source_input(const HookInput& input);

// True when `source` is exactly "startup", there is no `agent_type`, no variable of `env` is
// present and this host process has no self perch yet. Pure.
bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src,
                           bool parent_pid_has_active_perch);

// The auto-pick line: one compact JSON line for the host whose context is the
// `qel-live-auto-pick` block holding `pick_spec_json`, followed, when `more` is not empty, by "\n"
// and `more` (text that must reach the model in the same output: the host takes one JSON value or
// plain text, never both).
std::string emit_auto_pick(std::string_view pick_spec_json, std::string_view more = {});

}  // namespace vyk
