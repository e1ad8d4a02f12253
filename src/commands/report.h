#pragma once
// The failure side of a handler: one line on stderr and the exit code 1.

#include <string>
#include <string_view>
#include <vector>

namespace vyk {

// Prints `message` and a line feed on stderr; returns 1.
int report_failure(std::string_view message);

// The words joined by single blanks (a trailing word list of the command line).
std::string join_words(const std::vector<std::string>& words);

}  // namespace vyk
