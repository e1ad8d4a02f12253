#pragma once
// What every host hook shares: the bounded read of its input and its one scan into the keys the
// steps read, the host's JSON output form, and the guard that keeps a hook from ever failing the
// host.

#include <array>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/budget.h"
#include "sys/json_scan.h"

namespace vyk {

// How long a hook waits for its input to end.
inline constexpr std::chrono::milliseconds HOOK_INPUT_WAIT{250};
// Input longer than this is no hook input of the host's.
inline constexpr size_t HOOK_INPUT_LIMIT = 16u << 20;

// The top-level keys of the hook input that the hook steps read.
enum class InputKey { session_id, source, agent_type, reason };

// The hook input, read and scanned once per process into the keys the steps read; nothing else
// of it is kept or built.
struct HookInput {
    enum class State {
        none,      // no input: stdin a terminal, or it ended holding nothing but white space
        read,      // one JSON object, scanned whole
        in_doubt,  // input came but could not be read whole: too long, not ended in time, not
                   // UTF-8, not one JSON object, or the budget ran out while it was scanned
    };
    State state = State::none;
    std::array<ScannedField, 4> fields{};  // by `InputKey`

    bool in_doubt() const { return state == State::in_doubt; }
    // The texts of `keys` as one step reads them, in the order of `keys`: the key's text, or
    // nothing when it is absent or null. Every one is nothing when the input was not read, or
    // when one of `keys` is given twice or holds a value other than text or null: keys the step
    // does not read never void it.
    std::vector<std::optional<std::string>> step(std::initializer_list<InputKey> keys) const;
    // The `session_id` step's one field.
    std::optional<std::string> session_id() const { return step({InputKey::session_id})[0]; }
    // True when `key` holds a value other than null, or is given twice.
    bool has(InputKey key) const;
};

// Standard input to its end, within `HOOK_INPUT_WAIT` and the budget, at most `HOOK_INPUT_LIMIT`
// bytes, scanned (`parse_hook_input`).
HookInput read_hook_input();
// The hook input for the text `text`, scanned within the budget.
HookInput parse_hook_input(std::string_view text);

// One compact JSON line for the host and "\n":
// {"hookSpecificOutput":{"hookEventName":<event>,"additionalContext":<context>}}.
std::string hook_specific_output(std::string_view event, std::string_view context);

// Writes `text` whole to stdout (`write_stdout`); true when every byte went out (or there was none).
bool write_hook_stdout(std::string_view text);

// The hook guard: starts the budget, runs `body` and writes what it returns to stdout. A fatal
// stop or any other exception ends the body with nothing written. Returns 0 whatever happened: a
// failing hook would block the user's prompt or tool.
int run_hook(const std::function<std::string()>& body);

}  // namespace vyk
