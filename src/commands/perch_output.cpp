/*
 * Prints a perch listing to standard output: one formatted line per perch, or the given fallback
 * line when there are none.
 */
#include "commands/perch_output.h"

#include <cstdio>

#include "perch/listing.h"
#include "sys/time.h"

namespace vyk {

void print_perch_listing(const std::vector<KnownPerch>& perches, const std::string& none) {
    if (perches.empty()) {
        std::printf("%s\n", none.c_str());
        return;
    }
    // The clock is read once, so every line's age is measured from the same moment.
    for (const auto& line : format_perch_lines(perches, now_epoch_secs())) std::printf("%s\n", line.c_str());
}

}  // namespace vyk
