#pragma once
// Classifiers of the control messages a psyche wrapper's inner poll returns. Pure functions.

#include <string_view>

namespace vyk {

// True when `message`, ASCII-lower-cased, contains `<event type="init_signoff"` anywhere: the raw
// envelope opening, never the bare word nor its escaped form.
bool is_init_signoff_envelope(std::string_view message);

// True for exactly 36 bytes shaped 8-4-4-4-12 of ASCII hex digits (either case) and "-".
bool is_uuid_shape(std::string_view text);

}  // namespace vyk
