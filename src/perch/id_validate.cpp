#include "perch/id_validate.h"

#include <optional>

#include "sys/text.h"

namespace vyk {
namespace {

constexpr std::string_view kPsycheSuffix = "-psyche";
// The companion perches of a live agent: its psyche and its two supervisors.
constexpr std::string_view kCompanionSuffixes[] = {kPsycheSuffix, "-spine", "-touch"};

bool is_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_base_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!is_id_char(c)) return false;
    return true;
}

// The companion suffix `id` ends in, else nothing.
std::optional<std::string_view> companion_suffix(std::string_view id) {
    for (std::string_view suffix : kCompanionSuffixes)
        if (id.ends_with(suffix)) return suffix;
    return std::nullopt;
}

}  // namespace

std::string InvalidAgentId::display() const {
    // An id of the plain form is refused only where a Self is named: it ends in a companion suffix.
    if (const auto suffix = companion_suffix(id); suffix && is_base_id(id))
        return "invalid agent_id '" + id + "': a live agent id must not end in \"" + std::string(*suffix) + "\"";
    return "invalid agent_id '" + printable(id) + "': must match [A-Za-z0-9_-]{1,64}";
}

std::string InvalidAgentId::token() const { return invalid_id_line(id); }

std::string invalid_id_line(std::string_view id) { return "INVALID_ID:" + printable(id); }

Result<void, InvalidAgentId> validate_id(std::string_view id) {
    if (is_base_id(id)) return {};
    // A companion id is its Self id and the suffix, so it may run past the limit by the suffix.
    for (std::string_view suffix : kCompanionSuffixes)
        if (id.size() > suffix.size() && id.ends_with(suffix) && is_base_id(id.substr(0, id.size() - suffix.size())))
            return {};
    return fail(InvalidAgentId{std::string(id)});
}

Result<void, InvalidAgentId> validate_self_id(std::string_view id) {
    // "quarn-psyche" as a Self would name quarn's psyche, and make "quarn-psyche-psyche" its own;
    // "quarn-spine" and "quarn-touch" name quarn's supervisors.
    if (is_base_id(id) && !companion_suffix(id)) return {};
    return fail(InvalidAgentId{std::string(id)});
}

}  // namespace vyk
