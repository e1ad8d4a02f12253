#pragma once
// What `live start`, `live revive`, `live fork` and `reboot` share: the period check, the start
// and its report.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "live/start.h"

namespace vyk {

// Prints the outcome of starting `id`: "Started …" or "…: wrapper already running (pid N)" on
// stdout (exit 0), or the error on stderr (exit 1).
int print_start(const std::string& id, const Result<StartOutcome>& outcome);

// Starts `id` (already checked) with `period` (the default when absent; 0 is a usage error of the
// command at `path`) and prints the outcome.
int start_and_report(const std::string& id, const std::optional<uint64_t>& period, BumpKind kind,
                     std::initializer_list<std::string_view> path);

}  // namespace vyk
