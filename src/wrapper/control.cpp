#include "wrapper/control.h"

#include <string>

namespace vyk {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_init_signoff_envelope(std::string_view message) {
    std::string lowered(message);
    for (char& c : lowered) c = ascii_lower(c);
    return lowered.find("<event type=\"init_signoff\"") != std::string::npos;
}

bool is_uuid_shape(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

}  // namespace vyk
