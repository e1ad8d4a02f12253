// `live signoff ID [HAS_PSYCHE] [-m MESSAGE]`: asks the psyche for its last run, with MESSAGE as
// its final commune, then soft-stops the agent's perch.

#include "commands/live_signoff.h"

#include <cstdio>

#include "commands/handlers.h"
#include "commands/live_self.h"
#include "commands/report.h"
#include "commands/usage_error.h"
#include "live/psyche_control.h"
#include "live/signoff.h"

namespace vyk {
namespace {

// ASCII only: bytes outside A to Z, including UTF-8 ones, pass through unchanged.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::optional<bool> parse_has_psyche(const std::optional<std::string>& word) {
    // No word means the agent has a psyche; for example "YES" lowers to "yes" and gives true,
    // while "maybe" gives nothing.
    if (!word) return true;
    const std::string w = ascii_lower(*word);
    if (w == "yes" || w == "true" || w == "1") return true;
    if (w == "no" || w == "false" || w == "0") return false;
    return std::nullopt;
}

int run_signoff(const std::string& id, const std::optional<std::string>& has_psyche,
                const std::optional<std::string>& message, std::initializer_list<std::string_view> path) {
    // The id is checked first, then the HAS_PSYCHE word, then whether the agent is known, so a bad
    // word is reported even for an unknown agent.
    if (!self_id_valid(id)) return 1;
    const auto psyche = parse_has_psyche(has_psyche);
    // Only a present word can fail to parse, so dereferencing has_psyche here is sound.
    if (!psyche) return invalid_value(path, *has_psyche, "[HAS_PSYCHE]", "expected yes, no, true, false, 1 or 0");
    if (!live_agent_known(id)) return report_failure("NO_PERCH:" + id);
    std::optional<std::string> one_line;
    if (message) {
        one_line.emplace();
        for (char ch : *message) {
            // For example "a\nb" becomes "a<br>b"; carriage returns are kept as they are.
            if (ch == '\n') one_line->append("<br>");
            else one_line->push_back(ch);
        }
    }
    (void)signoff_result(id, *psyche, one_line);
    std::printf("Signed off %s\n", id.c_str());
    return 0;
}

int handle(const live_cmd::Signoff& c) { return run_signoff(c.id, c.has_psyche, c.message, {"live", "signoff"}); }

}  // namespace vyk
