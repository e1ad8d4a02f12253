#include "sys/json.h"

#include <set>
#include <utility>
#include <vector>

namespace vyk {
namespace {

// Parses `text` whole, `watch` seeing every event; a syntax error's text is the failure.
Result<Json> parse_watched(std::string_view text, const Json::parser_callback_t& watch) {
    try {
        return Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
    // One key set per open object, to refuse duplicates (nlohmann keeps the last silently).
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    auto cb = [&](int /*depth*/, Json::parse_event_t ev, Json& parsed) {
        switch (ev) {
            case Json::parse_event_t::object_start: keys.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
                break;
            default: break;
        }
        return true;
    };
    auto j = parse_watched(text, cb);
    if (j && duplicate) return fail("duplicate key");
    return j;
}

namespace {

// The keys of each open object, to find a doubled one (nlohmann keeps the last silently): inside
// an element of the top array it spoils that element only, in the top object the whole text.
struct ElementKeys {
    std::vector<std::set<std::string>> keys;
    bool element_bad = false;
    bool top_duplicate = false;

    // Follows one parse event; true when it ends an element of the top array (an event at depth 1).
    bool ends_element(int depth, Json::parse_event_t ev, const Json& parsed) {
        switch (ev) {
            case Json::parse_event_t::object_start: keys.emplace_back(); return false;
            case Json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
                    if (depth >= 2) element_bad = true;
                    else top_duplicate = true;
                }
                return false;
            case Json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                return depth == 1;
            case Json::parse_event_t::array_end:
            case Json::parse_event_t::value: return depth == 1;
            default: return false;
        }
    }
};

}  // namespace

Result<Json> parse_json_array_per_element(std::string_view text) {
    // Elements of the top array end at depth 1; a duplicate key met below that spoils only the
    // element it sits in, which the callback then discards.
    ElementKeys k;
    auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
        if (k.ends_element(depth, ev, parsed)) return !std::exchange(k.element_bad, false);
        return true;
    };
    auto j = parse_watched(text, cb);
    if (j && (k.top_duplicate || !j->is_array())) return fail("not a JSON array");
    return j;
}

JsonArrayPrefix parse_json_array_prefix(std::string_view text) {
    JsonArrayPrefix out;
    ElementKeys k;
    bool top_array = false;
    auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
        if (ev == Json::parse_event_t::array_start && depth == 0) top_array = true;
        if (k.ends_element(depth, ev, parsed) && top_array) {
            // Taken out as it ends, so that what a later fault spoils does not take it.
            if (!std::exchange(k.element_bad, false)) out.elements.push_back(std::move(parsed));
            return false;
        }
        return true;
    };
    auto j = parse_watched(text, cb);
    out.began_as_array = top_array;
    out.whole = j && top_array && !k.top_duplicate && j->is_array();
    return out;
}

std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& j, int indent) {
    return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {
const Json* field(const Json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(std::string(key));
    return it == j.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> json_string(const Json& j, std::string_view key) {
    const Json* f = field(j, key);
    if (!f || !f->is_string()) return std::nullopt;
    return f->get<std::string>();
}

std::optional<int64_t> json_int(const Json& j, std::string_view key) {
    const Json* f = field(j, key);
    if (!f || !f->is_number_integer()) return std::nullopt;
    if (f->is_number_unsigned() && f->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return f->get<int64_t>();
}

std::optional<uint64_t> json_uint(const Json& j, std::string_view key) {
    const Json* f = field(j, key);
    if (!f || !f->is_number_integer()) return std::nullopt;
    if (!f->is_number_unsigned() && f->get<int64_t>() < 0) return std::nullopt;
    return f->get<uint64_t>();
}

}  // namespace vyk
