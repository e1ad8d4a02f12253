/*
 * Turns the QEL_TRACE environment variable into a yes-or-no trace switch.
 */
#include "sys/trace.h"

#include <cstdlib>
#include <cstring>

#include "sys/utf8.h"

namespace vyk {

bool trace_enabled() {
    const char* v = std::getenv("QEL_TRACE");
    if (v == nullptr || *v == '\0') return false;
    // Only the exact text "0" is off: "00" or "false" still turn tracing on.
    if (std::strcmp(v, "0") == 0) return false;
    return is_valid_utf8(v);
}

}  // namespace vyk
