/*
 * Builds and reads the one-line EVENT envelopes. The escapes produce attribute and body text,
 * `parse_event_attr` undoes the attribute escape for one named value, `compose_file_drop_event`
 * builds the file_drop envelope, and `emit_event_line` decides whether a body goes out as it is or
 * wrapped as a msg event, always as one line.
 */
#include "messaging/event.h"

namespace vyk {
namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is never
// scanned again; for example "\n" becomes "<br>" once.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

}  // namespace

std::string event_attr_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 16);
    // Each character is escaped on its own, so nothing is escaped twice: a"&b becomes
    // a&quot;&amp;b.
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string event_body_escape(std::string_view s) {
    std::string out = event_attr_escape(s);
    replace_all(out, "\n", "<br>");
    return out;
}

std::optional<std::string> parse_event_attr(std::string_view msg, std::string_view name) {
    const size_t start = msg.find("<EVENT ");
    if (start == std::string_view::npos) return std::nullopt;
    const std::string opener = std::string(name) + "=\"";
    // The first match after the opening wins. For the name "from" in `<EVENT type="msg"
    // from="a&amp;b">`, the value read is a&b.
    const size_t at = msg.find(opener, start);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t vstart = at + opener.size();
    const size_t end = msg.find('"', vstart);
    // An empty value is reported the same as an absent one.
    if (end == std::string_view::npos || end == vstart) return std::nullopt;
    std::string v(msg.substr(vstart, end - vstart));
    replace_all(v, "&lt;", "<");
    replace_all(v, "&gt;", ">");
    replace_all(v, "&quot;", "\"");
    replace_all(v, "&amp;", "&");  // last, so the value decodes exactly once
    return v;
}

std::optional<std::string> parse_event_from_attr(std::string_view msg) { return parse_event_attr(msg, "from"); }

std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view from) {
    return "<EVENT type=\"file_drop\" kind=\"" + event_attr_escape(kind) + "\" path=\"" + event_attr_escape(path) +
           "\" from=\"" + event_attr_escape(from) + "\"></EVENT>";
}

bool body_is_typed_event_envelope(std::string_view body) {
    constexpr std::string_view open = "<EVENT ", close = "</EVENT>";
    // Since the space ending "<EVENT " can never be the "<" starting "</EVENT>", the two cannot
    // overlap, and the shortest body accepted is "<EVENT </EVENT>", 15 characters.
    return body.size() >= open.size() + close.size() - 1 && body.substr(0, open.size()) == open &&
           body.substr(body.size() - close.size()) == close;
}

// `substr` of a shorter body gives the whole body, which then fails the comparison against the
// 13-character prefix.
bool body_skips_event_wrap(std::string_view body) { return body.substr(0, 13) == "PULSE_TRIGGER"; }

std::string emit_event_line(std::string_view from, std::string_view body) {
    const bool raw = body_skips_event_wrap(body) || body_is_typed_event_envelope(body);
    // A raw body holding a line feed is wrapped and escaped like any other, and its line feeds
    // become "<br>".
    if (raw && body.find('\n') == std::string_view::npos) return std::string(body);
    return "<EVENT type=\"msg\" from=\"" + event_attr_escape(from) + "\">" + event_body_escape(body) + "</EVENT>";
}

}  // namespace vyk
