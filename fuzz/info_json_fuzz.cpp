// The perch-record reader refuses or accepts any text; an accepted record writes back to a text
// that reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>



#include "perch/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto info = vyk::InfoJson::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!info) return 0;
    auto again = vyk::InfoJson::parse(info->dump());
    if (!again || !(*again == *info)) std::abort();
    return 0;
}
