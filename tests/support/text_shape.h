#pragma once
// Shape checks for texts whose exact bytes depend on the clock (std::regex trips GCC 12's
// maybe-uninitialized warning under the sanitizers).

#include <string_view>

namespace vyk::test {

// True when `s` is "YYYY-MM-DDTHH:MM:SS+hh:mm" (or "-hh:mm"), digits where the form has them.
inline bool is_local_rfc3339(std::string_view s) {
    constexpr std::string_view form = "dddd-dd-ddTdd:dd:dd+dd:dd";
    if (s.size() != form.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (form[i] == 'd' && !(s[i] >= '0' && s[i] <= '9')) return false;
        if (form[i] == '+' && s[i] != '+' && s[i] != '-') return false;
        if (form[i] != 'd' && form[i] != '+' && s[i] != form[i]) return false;
    }
    return true;
}

// True when `s` is a decimal number without leading zeros, greater than zero.
inline bool is_positive_decimal(std::string_view s) {
    if (s.empty() || s[0] == '0') return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace vyk::test
