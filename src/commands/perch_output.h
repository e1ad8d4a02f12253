#pragma once
// Printing perch listings: one line per perch, or the given line when there is none.

#include <string>
#include <vector>

#include "perch/queries.h"

namespace vyk {

// Prints `format_perch_lines` of `perches` (ages as of now), one per line, or `none` alone.
void print_perch_listing(const std::vector<KnownPerch>& perches, const std::string& none);

}  // namespace vyk
