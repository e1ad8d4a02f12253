#pragma once
// The echo_commune envelope, and the dispatcher that turns a run's briefs into deliveries to the
// psyche and, on request, to Self. Pure apart from the delivery operations the caller supplies.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tracked/stamp.h"

namespace vyk {

// The note of every envelope the dispatcher composes (the dash is U+2014).
inline constexpr std::string_view ECHO_COMMUNE_NOTE = "Echo commune brief \u2014 auto-fired";

// <EVENT type="echo_commune" from="…" timestamp="…"{stamp attributes} note="…">body</EVENT>: sender,
// timestamp and note attribute-escaped, the body escaped with `event_body_escape`.
std::string compose_echo_commune(std::string_view sender, std::string_view timestamp, const Stamp& stamp,
                                 std::string_view note, std::string_view body);

// (target perch id, envelope)
using DeliverToPsyche = std::function<void(const std::string&, const std::string&)>;
// (target perch id, sender id, envelope)
using DeliverToSelf = std::function<void(const std::string&, const std::string&, const std::string&)>;

// One envelope per non-empty content, from "<self_id>-psyche", delivered to `psyche_id` and then,
// when `forward_to_self`, to `self_id` with that sender; empty contents are skipped.
void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& contents, std::string_view timestamp,
                              const Stamp& stamp, bool forward_to_self, const DeliverToPsyche& deliver_to_psyche,
                              const DeliverToSelf& deliver_to_self);

}  // namespace vyk
