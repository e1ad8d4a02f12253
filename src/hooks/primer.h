#pragma once
// The one-time primer after the plugin is installed: the `qel-primer` block, which has the model
// offer the user a short getting-started text, and the record that it has been shown.

#include <string>

namespace vyk {

// The primer block with `current_version` in its version line.
std::string build_primer_body();

// True for exactly one caller per home: the one that creates the marker "primer-shown" there.
// False when it exists already or cannot be made (no primer rather than one on every prompt).
bool claim_primer();

}  // namespace vyk
