#pragma once
// Classifiers and parsers of the control messages a psyche wrapper's inner poll returns, and the
// arm that acts on a forced echo-commune request through a dispatcher. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace vyk {

// True when `message`, ASCII-lower-cased, contains `<event type="init_signoff"` anywhere: the raw
// envelope opening, never the bare word nor its escaped form.
bool is_init_signoff_envelope(std::string_view message);

// True when the inner poll's output `out` holds a delivery: something ends with a line end. A poll
// stopped while printing (a stop signal, "ready" gone) leaves a part without one, and a fragment
// is no delivery: the message stays in the spool or comes back from the journal.
bool is_whole_poll_output(std::string_view out);

// True for exactly 36 bytes shaped 8-4-4-4-12 of ASCII hex digits (either case) and "-".
bool is_uuid_shape(std::string_view text);

// A parsed "FIRE_ECHO_COMMUNE_NOW prior_session=… forward_to_self=… source=…" request.
struct FireRequest {
    std::string prior_session;  // UUID-shaped, letter case as sent
    bool forward_to_self = false;
    std::string source;         // "clear" or "compact"
    bool operator==(const FireRequest&) const = default;
};

// The request in `message` (raw or wrapped in a msg envelope): the stretch after the first
// "fire_echo_commune_now" (any case) up to the next "<", split at white space into key=value
// pieces; every one of the three keys must be present and valid (the last of a repeated key wins).
std::optional<FireRequest> parse_fire_echo_commune_now(std::string_view message);

// What the forced-fire arm acts through.
class FireDispatcher {
public:
    virtual ~FireDispatcher() = default;
    // Starts the forced echo commune over `prior_session`.
    virtual void dispatch_force(std::string_view prior_session, bool forward_to_self, std::string_view source) = 0;
    // Writes one line to the wrapper log.
    virtual void log_line(std::string_view line) = 0;
};

// Where a forced echo-commune request can stand in `message` (a line end at its end is passed
// over): the whole of it when it begins with the request prefix (any case), or the body of a
// `msg` envelope from `self_id` — nothing else. Another sender's message is never a request.
std::optional<std::string_view> fire_request_body(std::string_view message, std::string_view self_id);

// The forced echo-commune arm: true when `message` is the request from Self (`fire_request_body`
// begins with the prefix, any case), its whole body is the request as its sender writes it and it
// parsed, and the dispatch was made. A request from Self that does not parse or holds more is
// logged by its length only and falls through (false); anything else falls through unlogged.
bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view message, std::string_view self_id);

// `s` with ASCII letters lower-cased; other bytes keep their places.
std::string ascii_lowered(std::string_view s);

}  // namespace vyk
