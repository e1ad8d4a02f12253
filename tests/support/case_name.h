#pragma once
// Readable names for tables of cases. GoogleTest names a case by its index unless the table has a
// name generator, and CTest (gtest_discover_tests) adds the case's printed form, which for a type
// with no `PrintTo` is a dump of its bytes, pointers included: another name in every build. So a
// case type gets a `PrintTo` next to it, and a table whose type has a `name` field passes
// `test::CaseName{}` as the fourth argument of INSTANTIATE_TEST_SUITE_P.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyk::test {

// Names each case by its `name` field (letters, digits and underscores, unique in the table).
struct CaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        return std::string(info.param.name);
    }
};

// Every case of `cases` once for each variant of `variants`, named "<variant>_<case>", `give`
// setting the variant in it: the table of commands run under each kind of home, say.
template <class Case, class Variant, class Give>
std::vector<Case> each_under(const std::vector<std::pair<const char*, Variant>>& variants, const std::vector<Case>& cases,
                             Give give) {
    std::vector<Case> out;
    for (const auto& [label, variant] : variants)
        for (Case c : cases) {
            c.name = std::string(label) + "_" + c.name;
            give(c, variant);
            out.push_back(std::move(c));
        }
    return out;
}

// Prints `text` as (part of) a case's printed form on one line of plain characters: "(empty)" for
// no text, \t, \r and \n as such, any other byte outside printable ASCII as \xNN, and so is a
// space at either end (CTest would trim it off the name).
inline void print_case_text(std::string_view text, std::ostream* os) {
    if (text.empty()) *os << "(empty)";
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto b = static_cast<unsigned char>(ch);
        if (b == ' ' && (i == 0 || i + 1 == text.size())) {
            *os << "\\x20";
        } else if (b == '\t') {
            *os << "\\t";
        } else if (b == '\r') {
            *os << "\\r";
        } else if (b == '\n') {
            *os << "\\n";
        } else if (b < 0x20 || b > 0x7e) {
            constexpr char digits[] = "0123456789ABCDEF";
            *os << "\\x" << digits[b >> 4] << digits[b & 0xF];
        } else {
            *os << ch;
        }
    }
}

}  // namespace vyk::test
