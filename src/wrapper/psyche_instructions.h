#pragma once
// What a fresh psyche host session is told first: whose psyche it is, what its turns look like,
// and how its answers reach anyone.

#include <string>
#include <string_view>

namespace vyk {

// The instructions for the psyche of Self `self_id`.
std::string psyche_instructions(std::string_view self_id);

}  // namespace vyk
