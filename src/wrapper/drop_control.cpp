/*
 * Parses file_drop control events and passes valid ones to a FileDropDispatcher. The opening tag
 * is found case-insensitively on a lowered copy, and attributes are read from the original text
 * between that opening and the first closing tag after it. Kind and path must agree before the
 * dispatcher sees them.
 */
#include "wrapper/drop_control.h"

#include <fmt/format.h>

#include "wrapper/control.h"

namespace vyk {
namespace {

constexpr std::string_view kOpening = "<event type=\"file_drop\"";

// Replacements are made left to right without overlapping, and replaced text is not scanned again.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    size_t start = 0;
    for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, start)) {
        out.append(s.substr(start, at - start));
        out.append(to);
        start = at + from.size();
    }
    out.append(s.substr(start));
    return out;
}

}  // namespace

std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key) {
    const std::string needle = std::string(key) + "=\"";
    const size_t at = header.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t start = at + needle.size();
    const size_t end = header.find('"', start);
    // An empty value, as in kind="", counts as absent.
    if (end == std::string_view::npos || end == start) return std::nullopt;
    std::string value(header.substr(start, end - start));
    // "&amp;" is undone last, so "&amp;lt;" becomes "&lt;" rather than "<".
    value = replace_all(value, "&lt;", "<");
    value = replace_all(value, "&gt;", ">");
    value = replace_all(value, "&quot;", "\"");
    return replace_all(value, "&amp;", "&");
}

std::optional<FileDrop> parse_file_drop_event(std::string_view message) {
    const std::string lowered = ascii_lowered(message);
    const size_t open = lowered.find(kOpening);
    if (open == std::string::npos) return std::nullopt;
    const size_t close = lowered.find("</event>", open);
    if (close == std::string::npos) return std::nullopt;
    const std::string_view header = message.substr(open, close - open);
    auto kind = extract_attr_value(header, "kind");
    auto path = extract_attr_value(header, "path");
    if (!kind || !path) return std::nullopt;
    if (*kind != "commune" && *kind != "signoff") return std::nullopt;
    // The path suffix must name the same kind. For example, kind "commune" needs a path ending
    // "-commune.md", so a signoff file sent as a commune is refused.
    if (!path->ends_with("-" + *kind + ".md")) return std::nullopt;
    if (path->find("/.claude/") == std::string::npos) return std::nullopt;
    return FileDrop{std::move(*kind), std::move(*path)};
}

FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view message) {
    // Without the opening the message is a plain Miss and is not logged. With it, a parse failure
    // is logged by length only.
    if (ascii_lowered(message).find(kOpening) == std::string::npos) return FileDropOutcome::Miss;
    dispatcher.log_line("[FILE-DROP] received file_drop control message");
    const auto drop = parse_file_drop_event(message);
    if (!drop) {
        dispatcher.log_line(fmt::format(
            "[FILE-DROP] payload parse failed (body_len={}); falling through to MSG dispatch", message.size()));
        return FileDropOutcome::Miss;
    }
    dispatcher.log_line(fmt::format("[FILE-DROP] dispatching: kind={} path={}", drop->kind, drop->path));
    return dispatcher.dispatch_drop(drop->kind, drop->path);
}

}  // namespace vyk
