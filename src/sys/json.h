#pragma once
// JSON through nlohmann::ordered_json: strict reading (no duplicate keys, no trailing text),
// writing in insertion order with invalid UTF-8 replaced. Nothing here throws.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "sys/json_fwd.h"
#include "sys/result.h"

namespace vyk {

// Parses `text` as one JSON value; refuses duplicate keys, trailing text and bad syntax.
Result<Json> parse_json_strict(std::string_view text);

// Parses `text` as one JSON array whose elements are judged one by one: an element holding a
// duplicate key (at any depth) is left out, the others are kept in order. Bad syntax, trailing
// text or a value that is not an array refuses the whole text.
Result<Json> parse_json_array_per_element(std::string_view text);

// What `parse_json_array_prefix` read: the elements read whole, in order (an element holding a
// duplicate key left out), and whether the text was one whole array and nothing more.
struct JsonArrayPrefix {
    Json elements = Json::array();
    bool began_as_array = false;  // the text's value opens with "["
    bool whole = false;
};
// Reads `text` as a JSON array as far as it goes: a text cut short, or damaged or followed by
// other text after some elements, still gives the elements that ended before the fault; an
// element cut or damaged is never among them.
JsonArrayPrefix parse_json_array_prefix(std::string_view text);

// Compact form (no blanks), keys in insertion order, invalid UTF-8 replaced by U+FFFD.
std::string dump_compact(const Json& j);

// Pretty form indented by `indent` blanks, keys in insertion order, invalid UTF-8 replaced.
std::string dump_pretty(const Json& j, int indent = 2);

// Typed field access that never throws: the field `key` of object `j` when present with the
// given type, else nothing.
std::optional<std::string> json_string(const Json& j, std::string_view key);
std::optional<int64_t> json_int(const Json& j, std::string_view key);
std::optional<uint64_t> json_uint(const Json& j, std::string_view key);

}  // namespace vyk
