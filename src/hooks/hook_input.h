#pragma once
// What every host hook shares: the bounded read of its input, the reading of that input by each
// step, the host's JSON output form, and the guard that keeps a hook from ever failing the host.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyk {

// How long a hook may run, from its start: every wait inside ends by then.
inline constexpr std::chrono::milliseconds HOOK_BUDGET{900};
// How long a hook waits for its input to end.
inline constexpr std::chrono::milliseconds HOOK_INPUT_WAIT{250};
// Input longer than this is no hook input of the host's.
inline constexpr size_t HOOK_INPUT_LIMIT = 16u << 20;

// Standard input to its end, within `HOOK_INPUT_WAIT` and the budget; empty when stdin is a
// terminal, fails, does not end in time, is longer than `HOOK_INPUT_LIMIT` or is not UTF-8.
std::string read_hook_input();

// The text fields `keys` of the hook input `text` as one step reads them, in the order of `keys`:
// the key's text, or nothing when it is absent or null. Every field is nothing when the input is
// unreadable for that step: not one JSON object, or one of `keys` given twice or holding a value
// other than text or null. Keys the step does not read never void it.
std::vector<std::optional<std::string>> read_step_fields(std::string_view text,
                                                          std::initializer_list<std::string_view> keys);

// True when the hook input `text` is a JSON object whose key `key` holds a value other than null,
// or is given twice.
bool input_has_key(std::string_view text, std::string_view key);

// One compact JSON line for the host and "\n":
// {"hookSpecificOutput":{"hookEventName":<event>,"additionalContext":<context>}}.
std::string hook_specific_output(std::string_view event, std::string_view context);

// Writes `text` whole to stdout in one go; true when every byte went out (or there was none).
bool write_hook_stdout(std::string_view text);

// The hook guard: starts the budget, runs `body` and writes what it returns to stdout. A fatal
// stop or any other exception ends the body with nothing written. Returns 0 whatever happened: a
// failing hook would block the user's prompt or tool.
int run_hook(const std::function<std::string()>& body);

}  // namespace vyk
