#pragma once
// The JSON value type by name only, for headers that pass values around without reading them:
// the whole JSON library stays out of their includers.

#include <nlohmann/json_fwd.hpp>

namespace vyk {

using Json = nlohmann::ordered_json;

}  // namespace vyk
