#pragma once
// Counting deliveries in a poll's output and its perch's spool: how often each message was printed
// whole or still waits, the measure of "exactly once, never lost" in the delivery tests.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/event.h"
#include "messaging/spool.h"
#include "perch/paths.h"

namespace vyk::test {

// The whole lines of `out`: a last line without its line end (cut by a kill or a stop) is no delivery.
inline std::vector<std::string> whole_lines(const std::string& out) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
    return lines;
}

// How often each message of `msgs` (each with a distinct `from` and a `body`) was printed whole in
// `out`, plus the rows of the spool of `id` that hold it, delivered or not.
template <class Msg>
std::map<std::string, int> copies(const std::vector<Msg>& msgs, const std::string& out, std::string_view id = "quarn") {
    std::map<std::string, int> n;
    for (const auto& m : msgs) n[m.from] = 0;
    for (const auto& line : whole_lines(out))
        for (const auto& m : msgs)
            if (line == emit_event_line(m.from, m.body)) ++n[m.from];
    auto rows = peek_all(id, vykery_dir());
    if (!rows) ADD_FAILURE() << rows.error();
    for (const auto& r : rows ? *rows : std::vector<SpoolRow>{})
        for (const auto& m : msgs)
            if (r.from_id == m.from && r.body == m.body) ++n[m.from];
    return n;
}

}  // namespace vyk::test
