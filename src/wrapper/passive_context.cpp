/*
 * Builds the block of Self's outstanding reminders. It reads Self's pulse file and keeps the
 * entries due strictly after now, in file order, then wraps them with the file's path. A read or
 * parse failure, or no entry left, gives an empty string.
 */
#include "wrapper/passive_context.h"

#include "messaging/pulse.h"
#include "perch/paths.h"
#include "sys/fd.h"
#include "sys/quote.h"
#include "sys/time.h"

namespace vyk {

std::string compose_passive_context_at(std::string_view self_id, int64_t now) {
    const std::filesystem::path file = pulse_file_for(self_id);
    const FileRead text = read_whole_file(file.c_str());
    if (text.error) return "";
    const auto entries = parse_pulse_file(text.bytes);
    if (!entries) return "";
    std::string lines;
    // An entry due exactly now is dropped: with now 100, epoch 100 is left out and 101 kept.
    for (const AlarmEntry& e : *entries) {
        // Entries due now or earlier have fired or are about to.
        if (e.epoch > now) lines += "  epoch " + std::to_string(e.epoch) + ": " + quote_debug(e.message) + "\n";
    }
    if (lines.empty()) return "";
    return "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + lines + "File path: " + path_for_others(file) +
           "\n[/PASSIVE_CONTEXT]\n";
}

std::string compose_passive_context(std::string_view self_id) {
    return compose_passive_context_at(self_id, now_epoch_secs());
}

}  // namespace vyk
