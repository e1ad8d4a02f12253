#pragma once
// The first step of every command that takes perch ids: each id given on the command line (sender
// ids included) passes `validate_id` before anything touches the home.

#include <initializer_list>
#include <optional>
#include <string>

namespace vyk {

// True when every given id is valid; otherwise prints "INVALID_ID:<id>" for the first refused one
// on stderr and returns false. Absent ids are skipped.
bool ids_valid(std::initializer_list<const std::optional<std::string>*> ids);
bool ids_valid(std::initializer_list<const std::string*> ids);

}  // namespace vyk
