// The strict JSON reader must refuse or accept any bytes without crashing, and what it accepts
// must survive a write and a second read unchanged. The array reader that salvages a cut text
// takes a text whole exactly when the per-element reader accepts it, with the same elements.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sys/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto prefix = vyk::parse_json_array_prefix(text);
    const auto per_element = vyk::parse_json_array_per_element(text);
    if (prefix.whole != per_element.has_value()) std::abort();
    if (prefix.whole && prefix.elements != *per_element) std::abort();
    auto j = vyk::parse_json_strict(text);
    if (!j) return 0;
    auto again = vyk::parse_json_strict(vyk::dump_compact(*j));
    if (!again || *again != *j) std::abort();
    return 0;
}
