// The strict JSON reader must refuse or accept any bytes without crashing, and what it accepts
// must survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sys/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto j = vyk::parse_json_strict(text);
    if (!j) return 0;
    auto again = vyk::parse_json_strict(vyk::dump_compact(*j));
    if (!again || *again != *j) std::abort();
    return 0;
}
