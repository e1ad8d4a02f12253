// The top-level scan of hook input must refuse or accept any UTF-8 bytes without crashing, and
// agree with the strict reader on every object that reader accepts: same keys, same texts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sys/json.h"
#include "sys/json_scan.h"
#include "sys/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The strict reader stops at a NUL byte and ignores what follows it; the scan refuses it.
    if (!vyk::is_valid_utf8(text) || text.find('\0') != std::string_view::npos) return 0;
    const auto scanned = vyk::scan_json_top_level(text, {"a", "b"}, std::chrono::steady_clock::time_point::max());
    const auto strict = vyk::parse_json_strict(text);
    if (!strict || !strict->is_object()) return 0;
    if (!scanned) std::abort();
    const char* keys[] = {"a", "b"};
    for (size_t k = 0; k < 2; ++k) {
        const vyk::ScannedField& f = (*scanned)[k];
        const auto it = strict->find(keys[k]);
        using Kind = vyk::ScannedField::Kind;
        if (it == strict->end()) {
            if (f.kind != Kind::absent) std::abort();
        } else if (it->is_null()) {
            if (f.kind != Kind::null) std::abort();
        } else if (it->is_string()) {
            if (f.kind != Kind::text || f.text != it->get<std::string>()) std::abort();
        } else if (f.kind != Kind::other) {
            std::abort();
        }
    }
    return 0;
}
