/*
 * Recognises control messages in a psyche wrapper's inner-poll output. Matching runs on
 * ASCII-lowered copies, so tags and the request prefix match in any letter case, while values are
 * taken from the original text at the same offsets. A forced echo-commune request passes through
 * fire_request_body to locate it, then parse_fire_echo_commune_now to read its keys, then an exact
 * re-rendering check, and only then reaches FireDispatcher::dispatch_force. No state is kept
 * between calls.
 */
#include "wrapper/control.h"

#include <fmt/format.h>

#include "messaging/event.h"
#include "sys/text.h"
#include "sys/utf8.h"

namespace vyk {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Only the bytes A-Z change. Every byte of a multi-byte UTF-8 sequence is 0x80 or above and stays
// as it is, so lengths and offsets match the input.
std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_init_signoff_envelope(std::string_view message) {
    return ascii_lowered(message).find("<event type=\"init_signoff\"") != std::string::npos;
}

// For example, "msg\n" is true, while "msg" and "" are false.
bool is_whole_poll_output(std::string_view out) { return !out.empty() && out.back() == '\n'; }

bool is_uuid_shape(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Dashes at offsets 8, 13, 18 and 23 give the 8-4-4-4-12 grouping.
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

std::optional<FireRequest> parse_fire_echo_commune_now(std::string_view message) {
    constexpr std::string_view token = "fire_echo_commune_now";
    // The offset found in the lowered copy is used on the original message, which works because
    // lowering keeps every byte position.
    const size_t at = ascii_lowered(message).find(token);
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = message.substr(at + token.size());
    // A wrapping envelope's closing tag, or an escaped line break, ends the request.
    rest = rest.substr(0, rest.find('<'));
    // Invalid bytes are made valid first, so decode_utf8 can step through the text.
    const std::string text = to_valid_utf8(rest);

    std::optional<std::string> prior, source;
    std::optional<bool> forward;
    size_t i = 0;
    // Pieces without '=' and unknown keys are ignored, but a bad value for a known key rejects the
    // whole request. For example, forward_to_self=yes gives nothing.
    while (i < text.size()) {
        // One piece: the bytes up to the next White_Space character.
        std::string piece;
        // Runs of white space produce empty pieces, which have no '=' and are skipped.
        while (i < text.size()) {
            size_t next = i;
            const char32_t c = decode_utf8(text, next);
            if (is_white_space(c)) {
                i = next;
                break;
            }
            piece.append(text, i, next - i);
            i = next;
        }
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = piece.substr(0, eq), value = piece.substr(eq + 1);
        if (key == "prior_session") {
            if (!is_uuid_shape(value)) return std::nullopt;
            prior = value;
        } else if (key == "forward_to_self") {
            if (value != "true" && value != "false") return std::nullopt;
            forward = value == "true";
        } else if (key == "source") {
            if (value != "clear" && value != "compact") return std::nullopt;
            source = value;
        }
    }
    if (!prior || !forward || !source) return std::nullopt;
    return FireRequest{*prior, *forward, *source};
}

std::optional<std::string_view> fire_request_body(std::string_view message, std::string_view self_id) {
    // One "\n" is removed, then one "\r", so a trailing "\r\n" goes entirely.
    if (message.ends_with('\n')) message.remove_suffix(1);
    if (message.ends_with('\r')) message.remove_suffix(1);
    if (ascii_lowered(message.substr(0, FIRE_ECHO_COMMUNE_NOW_PREFIX.size())) ==
        ascii_lowered(FIRE_ECHO_COMMUNE_NOW_PREFIX))
        return message;
    // Matching is exact and case-sensitive: this upper-case opening with the escaped self_id, and
    // "</EVENT>" at the end. An empty self_id never matches.
    const std::string open = "<EVENT type=\"msg\" from=\"" + event_attr_escape(self_id) + "\">";
    constexpr std::string_view close = "</EVENT>";
    if (self_id.empty() || message.size() < open.size() + close.size() || !message.starts_with(open) ||
        !message.ends_with(close))
        return std::nullopt;
    return message.substr(open.size(), message.size() - open.size() - close.size());
}

bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view message, std::string_view self_id) {
    // Only the request itself, sent by Self, is one: a message that quotes it (an agent debugging
    // this system quotes its log lines) or another sender's copy is an ordinary message.
    const auto body = fire_request_body(message, self_id);
    if (!body || ascii_lowered(body->substr(0, FIRE_ECHO_COMMUNE_NOW_PREFIX.size())) !=
                     ascii_lowered(FIRE_ECHO_COMMUNE_NOW_PREFIX))
        return false;
    dispatcher.log_line("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
    auto request = parse_fire_echo_commune_now(*body);
    // The whole body is the request, in the one form its sender writes; anything more is text.
    if (request && body->substr(FIRE_ECHO_COMMUNE_NOW_PREFIX.size()) !=
                       request->prior_session + " forward_to_self=" + (request->forward_to_self ? "true" : "false") +
                           " source=" + request->source)
        request.reset();
    if (!request) {
        // Never the text itself: it may be the user's own words.
        dispatcher.log_line(fmt::format(
            "[FIRE-EC] payload parse failed (body_len={}); falling through to MSG dispatch", message.size()));
        return false;
    }
    dispatcher.log_line(fmt::format("[FIRE-EC] dispatching: prior_session={} forward_to_self={} source={}",
                                    request->prior_session, request->forward_to_self ? "true" : "false",
                                    request->source));
    dispatcher.dispatch_force(request->prior_session, request->forward_to_self, request->source);
    return true;
}

}  // namespace vyk
