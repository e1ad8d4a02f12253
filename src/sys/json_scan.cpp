/*
 * Checks a JSON text by index without building any value, and reads only the wanted members of its
 * top object. `scan_json_top_level` walks the members in order. It decodes a string or notes null
 * only for a wanted key, and passes every other value to `skip_value`, which keeps nesting on an
 * explicit stack. A syntax error, trailing text, or a skip still running after the deadline gives
 * nothing at all.
 */
#include "sys/json_scan.h"

#include <cstdint>

#include "sys/utf8.h"

namespace vyk {
namespace {

using Clock = std::chrono::steady_clock;

class Scanner {
public:
    // The deadline is read only by `skip_value`.
    Scanner(std::string_view s, Clock::time_point deadline) : s_(s), deadline_(deadline) {}

    bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool done() const { return i_ == s_.size(); }
    bool eat(char c) {
        if (!at(c)) return false;
        ++i_;
        return true;
    }
    void white_space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    // A string at the cursor; decoded into `out` when given, `valid` cleared for a lone surrogate.
    bool string(std::string* out, bool& valid) {
        if (!eat('"')) return false;
        valid = true;
        for (;;) {
            // Plain bytes in one run: the input is UTF-8, so no byte of a character is a quote.
            const size_t start = i_;
            while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
            if (out) out->append(s_.substr(start, i_ - start));
            // The end of text means an unclosed string, and a raw control byte below 0x20 is not
            // allowed inside a JSON string; both fail.
            if (i_ == s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
            if (s_[i_++] == '"') return true;
            if (!escape(out, valid)) return false;
        }
    }

    // Any value at the cursor, nested ones without recursion; nothing is built.
    bool skip_value() {
        // For `[{"a":[1]}]` this stack grows to "[{[" before it unwinds.
        std::string containers;  // '{' or '[' per open level
        for (;;) {
            // The clock is read once every 4096 passes so the check stays cheap; being past the
            // deadline fails the whole scan.
            if (++ticks_ % 4096 == 0 && Clock::now() >= deadline_) return false;
            bool valid = true;
            if (eat('{')) {
                white_space();
                if (!eat('}')) {
                    containers += '{';
                    if (!member_key()) return false;
                    continue;
                }
            } else if (eat('[')) {
                white_space();
                if (!eat(']')) {
                    containers += '[';
                    continue;
                }
            } else if (at('"')) {
                if (!string(nullptr, valid)) return false;
            } else if (!scalar()) {
                return false;
            }
            // After a value: close what ends here, then go on with the next element or member.
            for (;;) {
                if (containers.empty()) return true;
                white_space();
                const char open = containers.back();
                if (eat(',')) {
                    white_space();
                    // A further object member begins with its key, which is consumed here so that
                    // the outer loop lands on the value.
                    if (open == '{' && !member_key()) return false;
                    break;
                }
                if (!eat(open == '{' ? '}' : ']')) return false;
                containers.pop_back();
            }
        }
    }

    bool literal(std::string_view word) {
        // substr clamps at the end of text, so a cut word such as "tru" mismatches instead of
        // reading past the end.
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

private:
    // A member's key and its colon; the cursor is then on the value.
    bool member_key() {
        bool valid = true;
        if (!string(nullptr, valid)) return false;
        white_space();
        if (!eat(':')) return false;
        white_space();
        return true;
    }

    bool digits() {
        const size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }

    bool number() {
        eat('-');
        // A leading zero may not be followed by a digit: "01" is refused, "0.5" and "-0" are
        // accepted.
        if (eat('0')) {
            if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return false;
        } else if (!digits()) {
            return false;
        }
        if (eat('.') && !digits()) return false;
        if (eat('e') || eat('E')) {
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        return true;
    }

    bool scalar() { return literal("true") || literal("false") || literal("null") || number(); }

    std::optional<uint32_t> hex4() {
        // With fewer than four bytes left, the escape fails before anything is read.
        if (s_.size() - i_ < 4) return std::nullopt;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    }

    // The escape after a backslash.
    bool escape(std::string* out, bool& valid) {
        if (i_ == s_.size()) return false;
        const char c = s_[i_++];
        char plain = 0;
        switch (c) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return false;
        }
        if (c != 'u') {
            if (out) *out += plain;
            return true;
        }
        auto cp = hex4();
        if (!cp) return false;
        if (*cp >= 0xD800 && *cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            const size_t back = i_;
            i_ += 2;
            const auto low = hex4();
            if (!low) return false;
            if (*low >= 0xDC00 && *low <= 0xDFFF) {
                cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            } else {
                // The cursor is rewound so the second escape is read again on its own, and the
                // high surrogate stays lone.
                i_ = back;  // the next escape stands on its own
            }
        }
        // Either half of a surrogate pair met alone ends up here.
        if (*cp >= 0xD800 && *cp <= 0xDFFF) {
            valid = false;  // a lone surrogate: no text, but a well-formed string
            return true;
        }
        if (out) append_utf8(*out, static_cast<char32_t>(*cp));
        return true;
    }

    std::string_view s_;
    size_t i_ = 0;
    Clock::time_point deadline_;
    uint64_t ticks_ = 0;
};

}  // namespace

std::optional<std::vector<ScannedField>> scan_json_top_level(std::string_view text,
                                                              std::initializer_list<std::string_view> keys,
                                                              std::chrono::steady_clock::time_point deadline) {
    // There is one slot per wanted key, matched by position in `keys`.
    std::vector<ScannedField> fields(keys.size());
    // A leading byte-order mark is passed over, as the strict reader does.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    Scanner s(text, deadline);
    s.white_space();
    if (!s.eat('{')) return std::nullopt;
    s.white_space();
    if (!s.eat('}')) {
        for (;;) {
            std::string key;
            bool key_valid = true;
            if (!s.string(&key, key_valid)) return std::nullopt;
            s.white_space();
            if (!s.eat(':')) return std::nullopt;
            s.white_space();
            ScannedField* field = nullptr;
            size_t k = 0;
            for (std::string_view want : keys) {
                // A key holding a lone surrogate matches no wanted key.
                if (key_valid && key == want) field = &fields[k];
                ++k;
            }
            // On a repeat the slot turns doubled with its text dropped, and the value is skipped.
            // A third occurrence stays doubled, since the kind is no longer absent.
            if (field && field->kind != ScannedField::Kind::absent) {
                field->kind = ScannedField::Kind::doubled;
                field->text.clear();
                field = nullptr;
            }
            if (field && s.at('"')) {
                bool valid = true;
                if (!s.string(&field->text, valid)) return std::nullopt;
                field->kind = valid ? ScannedField::Kind::text : ScannedField::Kind::other;
                // A string with a lone surrogate counts as `other`, with empty text.
                if (!valid) field->text.clear();
            } else if (field && s.literal("null")) {
                field->kind = ScannedField::Kind::null;
            } else {
                // This covers unwanted keys, doubled ones, and wanted keys whose value is a
                // number, bool, object or array; only the last are marked `other`.
                if (!s.skip_value()) return std::nullopt;
                if (field) field->kind = ScannedField::Kind::other;
            }
            s.white_space();
            if (s.eat('}')) break;
            if (!s.eat(',')) return std::nullopt;
            s.white_space();
        }
    }
    s.white_space();
    // Anything but blanks after the closing brace refuses the text.
    if (!s.done()) return std::nullopt;
    return fields;
}

}  // namespace vyk
