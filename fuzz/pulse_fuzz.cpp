// The pulse-file reader takes any text the reminder store could hold: it refuses it or yields
// entries that write back to a text reading as the same entries, and every epoch it yields can be
// shown as a time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sys/utf8.h"

#include "messaging/pulse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The store sets aside a file that is not UTF-8 before parsing it.
    if (!vyk::is_valid_utf8(text)) return 0;
    auto entries = vyk::parse_pulse_file(text);
    if (!entries) return 0;
    auto again = vyk::parse_pulse_file(vyk::render_pulse_file(*entries));
    if (!again || *again != *entries) std::abort();
    for (const auto& e : *entries)
        if (vyk::alarm_time_text(e.epoch).empty()) std::abort();
    (void)vyk::next_pulse_epoch(*entries);
    return 0;
}
