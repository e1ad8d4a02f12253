#include "hooks/hook_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "perch/record.h"
#include "sys/budget.h"
#include "sys/fatal.h"
#include "sys/fd.h"
#include "sys/json.h"
#include "sys/utf8.h"

namespace vyk {

std::string read_hook_input() {
    if (::isatty(STDIN_FILENO)) return {};
    const auto deadline = std::chrono::steady_clock::now() + budget_wait(HOOK_INPUT_WAIT);
    std::string text;
    char buf[65536];
    for (;;) {
        // A host that never closes our stdin must not hold the hook: wait for data, not for EOF.
        auto ready = wait_fd(STDIN_FILENO, POLLIN, deadline);
        if (!ready || !*ready) return {};
        const ssize_t n = retry_eintr([&] { return ::read(STDIN_FILENO, buf, sizeof buf); });
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return {};
        }
        if (n == 0) break;
        if (text.size() + static_cast<size_t>(n) > HOOK_INPUT_LIMIT) return {};
        text.append(buf, static_cast<size_t>(n));
    }
    if (!is_valid_utf8(text)) return {};
    return text;
}

std::vector<std::optional<std::string>> read_step_fields(std::string_view text,
                                                          std::initializer_list<std::string_view> keys) {
    std::vector<std::optional<std::string>> none(keys.size());
    if (text.empty()) return none;
    auto parsed = parse_json_top_level(text);
    if (!parsed || !parsed->value.is_object()) return none;
    std::vector<std::optional<std::string>> out;
    for (std::string_view key : keys) {
        const std::string k(key);
        if (parsed->doubled.count(k)) return none;
        const auto it = parsed->value.find(k);
        if (it == parsed->value.end() || it->is_null()) {
            out.emplace_back();
        } else if (it->is_string()) {
            out.emplace_back(it->get<std::string>());
        } else {
            return none;
        }
    }
    return out;
}

bool input_has_key(std::string_view text, std::string_view key) {
    if (text.empty()) return false;
    auto parsed = parse_json_top_level(text);
    if (!parsed || !parsed->value.is_object()) return false;
    const std::string k(key);
    if (parsed->doubled.count(k)) return true;
    const auto it = parsed->value.find(k);
    return it != parsed->value.end() && !it->is_null();
}

std::string hook_specific_output(std::string_view event, std::string_view context) {
    Json inner = Json::object();
    inner["hookEventName"] = std::string(event);
    inner["additionalContext"] = std::string(context);
    Json j = Json::object();
    j["hookSpecificOutput"] = std::move(inner);
    return dump_compact(j) + "\n";
}

bool write_hook_stdout(std::string_view text) { return write_all(STDOUT_FILENO, text).has_value(); }

int run_hook(const std::function<std::string()>& body) {
    start_budget(HOOK_BUDGET);
    remember_records();
    std::string out;
    if (run_guarded([&] { out = body(); })) (void)write_hook_stdout(out);
    return 0;
}

}  // namespace vyk
