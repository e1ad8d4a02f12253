#pragma once
// EVENT envelopes: one line "<EVENT a="v" ...>body</EVENT>" per delivery, with the escapings every
// composer uses.

#include <optional>
#include <string>
#include <string_view>

namespace vyk {

// The opening of the request a cleared or compacted live session sends its psyche for an echo
// commune over its previous session; the psyche wrapper's classifier matches it.
inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX = "FIRE_ECHO_COMMUNE_NOW prior_session=";

// "&" -> "&amp;" first, then "<", ">" and the double quote as entities; nothing else changes.
std::string event_attr_escape(std::string_view s);
// As `event_attr_escape`, then every "\n" -> "<br>"; a carriage return stays.
std::string event_body_escape(std::string_view s);
// The unescaped value of the first `from="` after the first "<EVENT "; nothing when absent/empty.
std::optional<std::string> parse_event_from_attr(std::string_view msg);
// The unescaped value of the first `<name>="` after the first "<EVENT ", read the same way.
std::optional<std::string> parse_event_attr(std::string_view msg, std::string_view name);
// <EVENT type="file_drop" kind="{}" path="{}" from="{}"></EVENT>, each value attribute-escaped.
std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view from);
// Starts with "<EVENT " and ends with "</EVENT>" (case-sensitive, nothing trimmed).
bool body_is_typed_event_envelope(std::string_view body);
// Starts with "PULSE_TRIGGER".
bool body_skips_event_wrap(std::string_view body);
// The output line of one delivery: the body as it is when it is a typed envelope or a pulse
// trigger and holds no line feed (one delivery is always one line, and a sender cannot forge a
// second), otherwise <EVENT type="msg" from="{}">{}</EVENT> with the sender and body escaped.
std::string emit_event_line(std::string_view from, std::string_view body);

}  // namespace vyk
