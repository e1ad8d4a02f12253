#pragma once
// A scan of one JSON object's top level: the whole text's syntax is checked, but only the
// top-level keys and the values of the keys asked for are decoded. Nested values are passed over
// unbuilt, so a large one (a hook's `tool_input`) costs one pass over its bytes and no memory,
// and text inside them that a strict reader refuses (a lone surrogate escape) voids nothing.

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyk {

// What one asked-for top-level key holds.
struct ScannedField {
    enum class Kind { absent, null, text, other, doubled };
    Kind kind = Kind::absent;
    std::string text;  // the decoded value when `kind` is `text`
    bool operator==(const ScannedField&) const = default;
};

// Scans `text`, which must be UTF-8, as exactly one JSON object (white space around it and a
// leading byte-order mark allowed), giving one field per key of `keys`, in their order. A text
// value that decodes to invalid UTF-8 (a lone surrogate escape) counts as `other`; a key given
// twice is `doubled` whatever it holds.
// Nothing when the text is not one JSON object (bad syntax, control characters in a string,
// trailing text, another kind of value) or when `deadline` passes before the scan ends.
std::optional<std::vector<ScannedField>> scan_json_top_level(std::string_view text,
                                                              std::initializer_list<std::string_view> keys,
                                                              std::chrono::steady_clock::time_point deadline);

}  // namespace vyk
