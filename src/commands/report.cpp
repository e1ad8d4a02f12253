/*
 * Prints handler failures to stderr with exit code 1, and joins word lists.
 */
#include "commands/report.h"

#include <cstdio>

namespace vyk {

int report_failure(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    return 1;
}

// {"go", "on"} gives "go on"; no words give "".
std::string join_words(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) {
        if (!s.empty()) s += ' ';
        s += w;
    }
    return s;
}

}  // namespace vyk
