/*
 * Reads the host's hook input from stdin under a deadline and a size cap, scans it once for four
 * top-level keys, and lets each step pull its keys from the kept fields. Blank input counts as
 * none; anything that cannot be read whole counts as in_doubt, and step and has report nothing for
 * either. run_hook wraps a hook body: it starts the budget and remembers records, writes the
 * body's result only when the body returned normally, and always returns 0.
 */
#include "hooks/hook_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "perch/record.h"
#include "sys/budget.h"
#include "sys/fatal.h"
#include "sys/fd.h"
#include "sys/json.h"
#include "sys/json_scan.h"
#include "sys/output.h"
#include "sys/utf8.h"

namespace vyk {

namespace {

// The order must match InputKey, since fields are indexed by casting the key.
constexpr std::array<std::string_view, 4> kKeyNames{"session_id", "source", "agent_type", "reason"};

HookInput in_doubt() {
    HookInput in;
    in.state = HookInput::State::in_doubt;
    return in;
}

}  // namespace

HookInput read_hook_input() {
    // A terminal on stdin means no input at all: the default state is none.
    if (::isatty(STDIN_FILENO)) return {};
    const auto deadline = std::chrono::steady_clock::now() + budget_wait(HOOK_INPUT_WAIT);
    std::string text;
    char buf[65536];
    for (;;) {
        // A host that never closes our stdin must not hold the hook: wait for data, not for EOF.
        auto ready = wait_fd(STDIN_FILENO, POLLIN, deadline);
        // The deadline is fixed once before the loop, so all reads together share one wait, not
        // one wait each.
        if (!ready || !*ready) return in_doubt();
        const ssize_t n = retry_eintr([&] { return ::read(STDIN_FILENO, buf, sizeof buf); });
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return in_doubt();
        }
        if (n == 0) break;
        // Checked before appending, so the text never exceeds the limit; input of exactly
        // HOOK_INPUT_LIMIT bytes is still accepted.
        if (text.size() + static_cast<size_t>(n) > HOOK_INPUT_LIMIT) return in_doubt();
        text.append(buf, static_cast<size_t>(n));
    }
    return parse_hook_input(text);
}

HookInput parse_hook_input(std::string_view text) {
    // Only white space, or nothing, is none rather than in_doubt.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
    if (!is_valid_utf8(text)) return in_doubt();
    auto fields = scan_json_top_level(text, {kKeyNames[0], kKeyNames[1], kKeyNames[2], kKeyNames[3]},
                                      budget_deadline(Deadline::max()));
    if (!fields) return in_doubt();
    HookInput in;
    in.state = HookInput::State::read;
    // Fields arrive in kKeyNames order, the same order as InputKey.
    for (size_t k = 0; k < in.fields.size(); ++k) in.fields[k] = std::move((*fields)[k]);
    return in;
}

std::vector<std::optional<std::string>> HookInput::step(std::initializer_list<InputKey> keys) const {
    std::vector<std::optional<std::string>> out(keys.size());
    if (state != State::read) return out;
    size_t k = 0;
    for (InputKey key : keys) {
        const ScannedField& f = fields[static_cast<size_t>(key)];
        if (f.kind == ScannedField::Kind::text) out[k] = f.text;
        else if (f.kind != ScannedField::Kind::absent && f.kind != ScannedField::Kind::null)
            return std::vector<std::optional<std::string>>(keys.size());
        ++k;
    }
    return out;
}

bool HookInput::has(InputKey key) const {
    const ScannedField::Kind kind = fields[static_cast<size_t>(key)].kind;
    return kind != ScannedField::Kind::absent && kind != ScannedField::Kind::null;
}

std::string hook_specific_output(std::string_view event, std::string_view context) {
    Json inner = Json::object();
    inner["hookEventName"] = std::string(event);
    inner["additionalContext"] = std::string(context);
    Json j = Json::object();
    j["hookSpecificOutput"] = std::move(inner);
    return dump_compact(j) + "\n";
}

bool write_hook_stdout(std::string_view text) { return write_stdout(text).whole(); }

int run_hook(const std::function<std::string()>& body) {
    ignore_stdout_failures();
    start_budget(HOOK_BUDGET);
    remember_records();
    std::string out;
    // A body that throws writes nothing; a failed write is passed over.
    if (run_guarded([&] { out = body(); })) (void)write_hook_stdout(out);
    return 0;
}

}  // namespace vyk
